// Test helpers that write and read the preferences file straight on disk,
// as another process would, bypassing the store under test.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/value.h"

namespace tolvern::testing {

/// Replaces the domain's file by `content`, atomically.
inline void storePreferencesFile(const Dictionary& content) {
  const std::string path = Preferences::domainFilePath();
  const std::string temp = path + ".test";
  const std::string text = writeXmlPropertyList(Value(content));
  FILE* f = fopen(temp.c_str(), "we");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(fclose(f), 0);
  ASSERT_EQ(chmod(temp.c_str(), 0644), 0);
  ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
}

/// The domain's file as stored; empty when missing or unreadable.
inline Dictionary storedPreferencesFile() {
  std::string text;
  if (FILE* f = fopen(Preferences::domainFilePath().c_str(), "re")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  Value root;
  if (!parseXmlPropertyList(text, &root, nullptr) || !root.isDictionary()) return {};
  return root.dictionary();
}

}  // namespace tolvern::testing
