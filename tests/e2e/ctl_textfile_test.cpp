// tarvexctl metrics --textfile DIR, as root's timer runs it into a
// directory other users may write: the page reaches DIR/tarvex.prom as a
// new file renamed into place whatever was planted in DIR, and only an
// absolute directory is taken.
#include <filesystem>
#include <set>

#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

class CtlTextfile : public CtlTest {};

TEST_F(CtlTextfile, PlantedLinksAreNeverWrittenThrough) {
  const std::string dir = sandbox_.path("textfile");
  fs::create_directories(dir);
  const std::string by_page = text_file("owned-by-root", "root's file\n");
  const std::string by_temp = text_file("also-owned-by-root", "another of root's files\n");
  fs::create_symlink(by_page, dir + "/tarvex.prom");
  // The temporary name writers once used is predicted by the pid: the shell
  // plants it, then becomes tarvexctl under that very pid.
  const char* script = R"(ln -s "$1" "$2/.tarvex.prom.$$.tmp" && exec "$3" metrics --textfile "$2")";
  RunOptions options;
  options.env = sandbox_.env();
  options.env["libexecdir"] = sandbox_.path("libexec");
  const RunResult r = run({"/bin/sh", "-c", script, "sh", by_temp, dir, build_path("ctl/tarvexctl")}, options);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  EXPECT_EQ(read_text_file(by_page), "root's file\n");
  EXPECT_EQ(read_text_file(by_temp), "another of root's files\n");
  EXPECT_FALSE(fs::is_symlink(dir + "/tarvex.prom"));
  const std::string page = read_text_file(dir + "/tarvex.prom");
  EXPECT_EQ(page.rfind("# HELP tarvex_up ", 0), 0u) << page;
  EXPECT_NE(page.find("\ntarvex_up 1\n"), std::string::npos) << page;
  // Left: the page and the planted link, still pointing where it did.
  std::set<std::string> others;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() == "tarvex.prom") continue;
    others.insert(entry.path().filename());
    EXPECT_TRUE(fs::is_symlink(entry.path())) << entry.path();
    EXPECT_EQ(fs::read_symlink(entry.path()), by_temp);
  }
  EXPECT_EQ(others.size(), 1u) << "a temporary file was left behind";
}

TEST_F(CtlTextfile, OnlyAnExistingAbsoluteDirectoryIsTaken) {
  const std::string file = text_file("a-file", "x");
  const std::string missing = sandbox_.path("missing");
  const std::string absolute = " takes the absolute path of a directory, not ";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"metrics", "--textfile", ""}, 2, "tarvexctl: --textfile" + absolute + "''\n"},
      {{"metrics", "--textfile="}, 2, "tarvexctl: --textfile" + absolute + "''\n"},
      {{"metrics", "--textfile", "relative/dir"}, 2, "tarvexctl: --textfile" + absolute + "'relative/dir'\n"},
      {{"--textfile=textfile", "metrics"}, 2, "tarvexctl: --textfile" + absolute + "'textfile'\n"},
      {{"metrics", "--textfile", file}, 1,
       "tarvexctl: metrics: --textfile " + file + " is not a directory; give the collector's directory\n"},
      {{"metrics", "--textfile", missing}, 1,
       "tarvexctl: metrics: --textfile " + missing +
           ": No such file or directory (os error 2); give the collector's directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = ctl(c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(read_text_file(file), "x");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tarvex::test
