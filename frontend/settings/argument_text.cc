/*
 * Turns a list of arguments into one editable line and back. Writing quotes the words and joins
 * them with spaces; reading walks the line once and ends a word at an unquoted blank or at the end
 * of the text.
 */
#include "frontend/settings/argument_text.h"

#include "frontend/job_summary.h"

namespace tolvern::settings {

std::string argumentText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& a : arguments) {
    if (!text.empty()) text += ' ';
    text += frontend::shellQuoted(a);
  }
  return text;
}

std::optional<std::vector<std::string>> parseArgumentText(std::string_view text,
                                                          std::string* error) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty(), because '' starts a word without adding a character and still
  // has to yield an empty argument.
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        *error = "a single quote is not closed";
        return std::nullopt;
      }
      // Appending, not pushing, joins touching pieces: pre'quoted part'post becomes the single
      // word "prequoted partpost".
      word.append(text.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$'))
          ++j;
        word += text[j];
      }
      if (j >= text.size()) {
        *error = "a double quote is not closed";
        return std::nullopt;
      }
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        *error = "a backslash ends the text";
        return std::nullopt;
      }
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace tolvern::settings
