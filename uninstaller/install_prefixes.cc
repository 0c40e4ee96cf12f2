#include "uninstaller/install_prefixes.h"

namespace tolvern {
namespace {

// Folders that hold nothing but Tolvern: the folder and everything in it.
constexpr std::string_view kProductFolders[] = {
    "/usr/libexec/tolvern",                        // helpers, the launchctl stand-in, job scripts
    "/usr/lib/tolvern",                            // the uninstaller's bundle
    "/usr/share/tolvern",                          // the pane bundle, the description templates
    "/usr/share/doc/tolvern",
    "/Library/PreferencePanes/Tolvern.prefPane",   // the link to the pane bundle
    "/Library/Application Support/Tolvern",        // the link to the job scripts
    "/var/lib/tolvern",                            // the service switch's state
    // Run-time state: the authorization records and the run lock, under
    // both names of the run-time folder (/var/run links to /run).
    "/var/run/tolvern",
    "/run/tolvern",
    "/var/run/tolverntool",
    "/run/tolverntool",
};

// Tolvern's own files in shared folders.
constexpr std::string_view kProductFiles[] = {
    "/Library/Application Support/TolvernTool",    // the link to the tool
    "/Library/Application Support/.TolvernTool",   // its temporary twin
    "/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist",
    "/System/Library/LaunchDaemons/com.apple.periodic-daily.plist",
    "/System/Library/LaunchDaemons/com.apple.periodic-weekly.plist",
    "/System/Library/LaunchDaemons/com.apple.periodic-monthly.plist",
    "/etc/systemd/system/tolvernd.service",        // written by the service switch
    "/etc/systemd/system/multi-user.target.wants/tolvernd.service",
    "/lib/systemd/system/tolvernd.service",        // the package's, wherever /lib is
    "/usr/lib/systemd/system/tolvernd.service",
    "/var/run/tolvernd.pid",
    "/run/tolvernd.pid",
    "/var/run/tolvernd.lock",
    "/run/tolvernd.lock",
    "/usr/share/polkit-1/actions/com.orvane.tolvern.policy",
    "/usr/share/dbus-1/system.d/com.orvane.Tolvern.conf",
    "/usr/share/applications/com.orvane.TolvernUninstaller.desktop",
    "/usr/share/applications/com.orvane.TolvernSettings.desktop",
    "/usr/share/icons/hicolor/scalable/apps/com.orvane.TolvernSettings.svg",
    "/usr/bin/tolvernctl",
    "/usr/bin/tolvern-settings",
    "/usr/bin/tolvern-notify",
    "/etc/xdg/autostart/com.orvane.TolvernNotify.desktop",  // starts it with each desktop session
    "/var/lib/prometheus/node-exporter/tolvern.prom",       // the run metrics, where written
    "/usr/sbin/TolvernTool",
    "/usr/share/bash-completion/completions/tolvernctl",
    "/usr/share/man/man1/tolvernctl.1.gz",
    "/usr/share/man/man1/tolvern-settings.1.gz",
    "/usr/share/man/man1/tolvern-notify.1.gz",
    "/usr/share/man/man8/TolvernTool.8.gz",
    "/usr/share/man/man8/UninstallTool.8.gz",
    // Kept unless the data is removed too: the built-in jobs' logs.
    "/var/log/daily.out",
    "/var/log/weekly.out",
    "/var/log/monthly.out",
    "/var/log/fixperms.out",
    "/var/log/localclean.out",
};

// Shared folders where a name starting with the prefix is Tolvern's.
struct NamePrefix {
  std::string_view folder;
  std::string_view prefix;
};
constexpr NamePrefix kProductNames[] = {
    {"/Library/Preferences/ByHost", "com.orvane.TolvernTool."},
    // Temporaries of the files above that a write cut short leaves behind.
    {"/Library/Preferences/ByHost", ".com.orvane.TolvernTool."},
    {"/Library/LaunchDaemons", ".com.orvane.tolvern.launchd.plist."},
    {"/System/Library/LaunchDaemons", ".com.apple.periodic-daily.plist."},
    {"/System/Library/LaunchDaemons", ".com.apple.periodic-weekly.plist."},
    {"/System/Library/LaunchDaemons", ".com.apple.periodic-monthly.plist."},
    {"/etc/systemd/system", ".tolvernd.service."},
    {"/var/lib/prometheus/node-exporter", ".tolvern.prom.tmp-"},
};

// Shared folders the installation lays out where a Debian system has none;
// removed only once nothing is left in them.
constexpr std::string_view kLaidOutFolders[] = {
    "/Library/Application Support", "/Library/LaunchDaemons", "/Library/Preferences/ByHost",
    "/Library/Preferences",         "/Library/PreferencePanes", "/Library",
    "/System/Library/LaunchDaemons", "/System/Library",         "/System",
    // The autostart folder, which a system without a desktop has not.
    "/etc/xdg/autostart",           "/etc/xdg",
};

bool isUnder(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
          path[folder.size()] == '/');
}

}  // namespace

bool isPlainAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isProductPath(std::string_view path) {
  if (!isPlainAbsolutePath(path)) return false;
  for (std::string_view folder : kProductFolders)
    if (isUnder(path, folder)) return true;
  for (std::string_view file : kProductFiles)
    if (path == file) return true;
  for (const NamePrefix& names : kProductNames) {
    if (path.size() <= names.folder.size() + 1 || !isUnder(path, names.folder)) continue;
    std::string_view name = path.substr(names.folder.size() + 1);
    if (name.find('/') == std::string_view::npos && name.size() > names.prefix.size() &&
        name.substr(0, names.prefix.size()) == names.prefix)
      return true;
  }
  return false;
}

bool isLaidOutFolder(std::string_view path) {
  for (std::string_view folder : kLaidOutFolders)
    if (path == folder) return true;
  return false;
}

}  // namespace tolvern
