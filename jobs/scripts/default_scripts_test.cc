// The two Perl scripts of the built-in jobs, run as root in a temporary
// root: fixperms.pl reports and repairs owners and modes, localclean.pl
// removes only the translations of languages that are not kept, and only
// when a list of them is configured.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/perl_form.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

// An owner other than root, whose id is 0; the report is expected to show it as a number.
constexpr uid_t kSomeUser = 4242;

// The environment lists only a search path and the temporary root, which is why the reports name
// "/etc/passwd" and not the path inside that root. The configuration variable is added only when
// given, so a missing configuration can be told from an empty one.
testing::RunResult runScript(const testing::TempRoot& root, const std::string& script,
                             std::vector<std::string> args, std::optional<std::string> perlConfig = {}) {
  testing::RunOptions o;
  o.argv = {"/usr/bin/perl", std::string(TOLVERN_SCRIPTS_DIR) + "/" + script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root.path()};
  if (perlConfig) o.env->push_back("TOLVERN_CONFIG_PERL=" + *perlConfig);
  return testing::runProcess(o);
}

// Looks at a link itself, not at its target. The mask keeps the set-user-ID, set-group-ID and
// sticky bits, which modes such as 04711 and 01777 need. If the path can't be read, the zeroed
// structure gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class FixpermsTest : public ::testing::Test {
 protected:
  // Lays out one path for each outcome: a wrong mode, a right one, a wrong owner together with a
  // wrong mode, and a link. Giving a file to another user needs root, and a skip here also keeps
  // the test body from running.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    root_.writeFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n", 0666);
    root_.writeFile("/etc/group", "root:x:0:\n", 0644);
    root_.makeDirs("/tmp", 0755);
    root_.writeFile("/usr/sbin/TolvernTool", "tool\n", 0755);
    chown(root_.at("/usr/sbin/TolvernTool").c_str(), kSomeUser, 0);
    root_.makeDirs("/elsewhere", 0777);
    root_.makeDirs("/usr/libexec");
    // The target's mode is 0777, so a script that followed the link and repaired what lies behind
    // it would be noticed.
    symlink(root_.at("/elsewhere").c_str(), root_.at("/usr/libexec/tolvern").c_str());
  }
  testing::TempRoot root_;
};

// The runs build on each other: report, dry run, repair, report again. Exit status 1 means that
// something still differs, 0 that nothing does, and 2 that the option is unknown.
TEST_F(FixpermsTest, ReportsThenRepairsWhatDiffersAndNeverFollowsALink) {
  testing::RunResult check = runScript(root_, "fixperms.pl", {});
  EXPECT_EQ(check.exitStatus(), 1) << check.out << check.err;
  EXPECT_NE(check.out.find("wrong /etc/passwd: mode 0666, not 0644\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("wrong /tmp: mode 0755, not 1777\n"), std::string::npos);
  EXPECT_NE(check.out.find("wrong /usr/sbin/TolvernTool: owner 4242, not root; mode 0755, not 4711\n"),
            std::string::npos) << check.out;
  EXPECT_NE(check.out.find("ok /etc/group\n"), std::string::npos);
  EXPECT_NE(check.out.find("skipped /usr/libexec/tolvern: a symbolic link\n"), std::string::npos);
  EXPECT_EQ(check.out.find("/usr/bin/sudo"), std::string::npos);  // not there: not checked
  // Without -r the script only reports, so the wrong mode must still be there.
  EXPECT_EQ(modeOf(root_.at("/etc/passwd")), 0666u);

  // With -n the repair is only announced. The status stays 1 because the differences remain.
  testing::RunResult dry = runScript(root_, "fixperms.pl", {"-r", "-n"});
  EXPECT_EQ(dry.exitStatus(), 1);
  EXPECT_NE(dry.out.find("would repair /tmp\n"), std::string::npos) << dry.out;
  EXPECT_EQ(modeOf(root_.at("/tmp")), 0755u);

  testing::RunResult fix = runScript(root_, "fixperms.pl", {"-r"});
  EXPECT_EQ(fix.exitStatus(), 0) << fix.out;
  EXPECT_NE(fix.out.find("repaired /usr/sbin/TolvernTool\n"), std::string::npos) << fix.out;
  EXPECT_EQ(modeOf(root_.at("/etc/passwd")), 0644u);
  EXPECT_EQ(modeOf(root_.at("/tmp")), 01777u);
  struct stat st;
  ASSERT_EQ(stat(root_.at("/usr/sbin/TolvernTool").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04711u);  // owner first: its change does not undo the mode
  EXPECT_EQ(modeOf(root_.at("/elsewhere")), 0777u);  // behind the link: untouched

  // A second report after the repair finds nothing more to change, so the repaired state is the
  // one the check asks for.
  testing::RunResult again = runScript(root_, "fixperms.pl", {});
  EXPECT_EQ(again.exitStatus(), 0) << again.out;
  EXPECT_EQ(again.out.find("\nwrong "), std::string::npos) << again.out;
  EXPECT_EQ(runScript(root_, "fixperms.pl", {"-x"}).exitStatus(), 2);
}

class LocalcleanTest : public ::testing::Test {
 protected:
  // The names cover a plain language, regional forms, a modifier after "@" and a character set
  // after a dot. Beside them stand entries that aren't translations to remove: the alias file, the
  // manual section man1 and a link that leads outside.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* language : {"de", "de_AT", "fr", "en_GB", "pt_BR", "C", "sr@latin"})
      root_.writeFile(std::string("/usr/share/locale/") + language + "/LC_MESSAGES/x.mo", "mo");
    root_.writeFile("/usr/share/locale/locale.alias", "alias\n");
    for (const char* folder : {"man1", "de", "fr", "pl.UTF-8"})
      root_.writeFile(std::string("/usr/share/man/") + folder + "/page.1.gz", "page");
    root_.writeFile("/outside/keep.mo", "mine");
    symlink(root_.at("/outside").c_str(), root_.at("/usr/share/locale/it").c_str());
  }

  // Lists the direct entries of both folders. Dropping 11 characters removes "/usr/share/",
  // leaving names such as "locale/de". The sort is needed because a directory is read in no fixed
  // order.
  std::vector<std::string> present() const {
    std::vector<std::string> names;
    for (const char* base : {"/usr/share/locale", "/usr/share/man"})
      for (const auto& entry : std::filesystem::directory_iterator(root_.at(base)))
        names.push_back(std::string(base).substr(11) + "/" + entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempRoot root_;
};

// Must stay in the byte order that present() sorts by, with capitals before small letters, because
// the vectors are compared element by element.
const std::vector<std::string> kEverything = {
    "locale/C", "locale/de", "locale/de_AT", "locale/en_GB", "locale/fr", "locale/it",
    "locale/locale.alias", "locale/pt_BR", "locale/sr@latin", "man/de", "man/fr", "man/man1",
    "man/pl.UTF-8"};

TEST_F(LocalcleanTest, WithoutALanguageListNothingIsRemoved) {
  // The list is missing in two ways: no configuration at all, and one without a "languages" entry.
  // Both end with status 0, as having nothing to do is no failure.
  for (std::optional<std::string> config : {std::optional<std::string>(), std::optional<std::string>("{}")}) {
    testing::RunResult r = runScript(root_, "localclean.pl", {}, config);
    EXPECT_EQ(r.exitStatus(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("nothing removed"), std::string::npos) << r.out;
    EXPECT_EQ(present(), kEverything);
  }
}

// Keeping "de, pt_BR" also keeps de_AT, since its language is de. C and en_GB stay without being
// listed, as do the alias file, man1 and the link. Four of the 13 entries go: fr and sr@latin
// among the translations, fr and pl.UTF-8 among the manuals.
TEST_F(LocalcleanTest, RemovesTheLanguagesNotKept) {
  Value config = Dictionary{{"languages", Dictionary{{"varString", "de, pt_BR"},
                                                     {"description", "Languages to keep"}}}};
  // The dry run comes first, while the folders it names are still there to be compared.
  testing::RunResult dry = runScript(root_, "localclean.pl", {"-n"}, descriptionForPerl(config));
  EXPECT_EQ(dry.exitStatus(), 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("would remove /usr/share/locale/fr\n"), std::string::npos) << dry.out;
  EXPECT_EQ(present(), kEverything);

  testing::RunResult r = runScript(root_, "localclean.pl", {}, descriptionForPerl(config));
  EXPECT_EQ(r.exitStatus(), 0) << r.out << r.err;
  EXPECT_EQ(present(), (std::vector<std::string>{"locale/C", "locale/de", "locale/de_AT",
                                                 "locale/en_GB", "locale/it", "locale/locale.alias",
                                                 "locale/pt_BR", "man/de", "man/man1"}));
  EXPECT_EQ(root_.readFile("/outside/keep.mo"), "mine");  // a link is never followed
}

// The configuration is read, never run: a value that would do something
// if Perl evaluated it is only text here.
TEST_F(LocalcleanTest, TheConfigurationIsReadNotEvaluated) {
  std::string marker = root_.at("/evaluated");
  // The list can also be an array instead of one text with commas. Its second element would create
  // the marker file if Perl interpolated it; read as text it matches no language, so fr is kept
  // and de is removed as usual.
  Value config = Dictionary{{"languages", Dictionary{{"varString", Array{Value("fr"), Value("@{[`touch " + marker + "`]}")}}}}};
  testing::RunResult r = runScript(root_, "localclean.pl", {}, descriptionForPerl(config));
  EXPECT_EQ(r.exitStatus(), 0) << r.out << r.err;
  EXPECT_FALSE(root_.exists("/evaluated"));
  EXPECT_TRUE(root_.exists("/usr/share/locale/fr"));
  EXPECT_FALSE(root_.exists("/usr/share/locale/de"));

  // Written by hand, since here the command stands outside quotes and isn't a plain value. Such a
  // configuration is refused with status 1 and fr must stay, unlike a missing list, which ends
  // with 0.
  testing::RunResult bad = runScript(root_, "localclean.pl", {}, "{\"languages\" => `touch " + marker + "`}");
  EXPECT_EQ(bad.exitStatus(), 1);
  EXPECT_NE(bad.out.find("cannot be read"), std::string::npos) << bad.out;
  EXPECT_FALSE(root_.exists("/evaluated"));
  EXPECT_TRUE(root_.exists("/usr/share/locale/fr"));
}

}  // namespace
}  // namespace tolvern
