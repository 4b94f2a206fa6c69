// Kernel registration reads each kernel's __launch_bounds__, its shared
// memory and its name from the object that holds it, whatever name the
// program was started under, whatever the working directory, however the
// object was opened, and however the linker grouped the units.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string file_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Runs `file` with argv[0] = `name` and `args`, from `cwd`, with PATH =
// `path` when not empty; returns its exit status and standard output (its
// refused launches say so on standard error, which goes nowhere).
int run_probe(const std::string& file, const std::string& name, const std::string& cwd,
              const std::string& path, const std::vector<std::string>& args, std::string* output) {
  char out_template[] = "/tmp/registration-probe-XXXXXX";
  const int out_fd = mkstemp(out_template);
  if (out_fd < 0) return -1;
  std::vector<std::string> argv_strings{name};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (path.empty() || std::string(*e).compare(0, 5, "PATH=") != 0) env_strings.push_back(*e);
  if (!path.empty()) env_strings.push_back("PATH=" + path);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(&e[0]);
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (spawned == 0) waitpid(pid, &status, 0);
  output->clear();
  if (FILE* f = std::fopen(out_template, "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) *output += line;
    std::fclose(f);
  }
  close(out_fd);
  std::remove(out_template);
  return spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RegistrationTest, FindsEveryKernelsObjectWhateverItsName) {
  const std::string probe = REGISTRATION_PROBE, library = REGISTRATION_PROBE_LIBRARY;
  char link_dir_template[] = "/tmp/registration-link-XXXXXX";
  ASSERT_NE(mkdtemp(link_dir_template), nullptr);
  const std::string link_dir = link_dir_template, link = link_dir + "/probe-link";
  ASSERT_EQ(symlink(probe.c_str(), link.c_str()), 0);
  const struct {
    const char* what;
    std::string file, name, cwd, path;
    std::vector<std::string> args;
  } cases[] = {
      {"as built", probe, probe, "/", "", {"--library", library}},
      {"exec -a other", probe, "other", "/", "", {}},
      {"a symlink on PATH", "/bin/sh", "sh", "/", link_dir, {"-c", "exec probe-link"}},
      {"chdir before the first launch", probe, "./" + file_of(probe), directory_of(probe), "", {"--chdir", "/"}},
      {"a library opened by a relative path, then chdir", probe, probe, directory_of(library), "",
       {"--library", "./" + file_of(library), "--chdir", "/"}},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(run_probe(c.file, c.name, c.cwd, c.path, c.args, &output), 0) << c.what << ":\n" << output;
  }
  std::remove(link.c_str());
  rmdir(link_dir.c_str());
}

}  // namespace
