// Runs the built partpeek with chosen standard streams and collects what it did.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

struct Outcome {
	std::string out, err;
	int status = -1;
};

struct Invocation {
	std::vector<std::string> args;
	std::string cwd;
	std::string stdin_file;            // redirect standard input from this file
	const std::string *pipe = nullptr; // else feed these bytes through a real pipe
	std::string stdout_file;           // else standard output is captured
	bool close_stdout = false;
	std::vector<std::string> env; // extra NAME=VALUE entries
};

inline std::string read_file(const fs::path &p)
{
	std::ifstream f(p, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

inline void write_file(const fs::path &p, const std::string &bytes)
{
	std::ofstream(p, std::ios::binary) << bytes;
}

// Spawned rather than forked: the test process can be large under the
// sanitizers, and some tests run the tool thousands of times.
inline Outcome run_tool(const Invocation &inv)
{
	char outp[] = "/tmp/pp-outXXXXXX", errp[] = "/tmp/pp-errXXXXXX";
	int out = mkostemp(outp, O_CLOEXEC), err = mkostemp(errp, O_CLOEXEC), fds[2] = {-1, -1};
	if (inv.pipe && pipe2(fds, O_CLOEXEC) != 0)
		ADD_FAILURE() << "pipe";
	signal(SIGPIPE, SIG_IGN);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	if (!inv.cwd.empty())
		posix_spawn_file_actions_addchdir_np(&fa, inv.cwd.c_str());
	if (inv.pipe)
		posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
	else
		posix_spawn_file_actions_addopen(
		    &fa, 0, inv.stdin_file.empty() ? "/dev/null" : inv.stdin_file.c_str(), O_RDONLY,
		    0);
	if (inv.stdout_file.empty())
		posix_spawn_file_actions_adddup2(&fa, out, 1);
	else
		posix_spawn_file_actions_addopen(&fa, 1, inv.stdout_file.c_str(), O_WRONLY, 0);
	if (inv.close_stdout)
		posix_spawn_file_actions_addclose(&fa, 1);
	posix_spawn_file_actions_adddup2(&fa, err, 2);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t def;
	sigemptyset(&def);
	sigaddset(&def, SIGPIPE);
	posix_spawnattr_setsigdefault(&attr, &def);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

	std::vector<char *> argv{const_cast<char *>(PARTPEEK_BIN)};
	for (auto &a : inv.args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	for (auto &e : inv.env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	pid_t pid;
	int rc = posix_spawn(&pid, PARTPEEK_BIN, &fa, &attr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	Outcome o;
	if (rc != 0)
		ADD_FAILURE() << "cannot run " << PARTPEEK_BIN << ": " << strerror(rc);
	if (inv.pipe) {
		close(fds[0]);
		const char *p = inv.pipe->data();
		for (size_t left = inv.pipe->size(); left > 0;) {
			ssize_t w = write(fds[1], p, left);
			if (w <= 0)
				break; // the tool stopped reading
			p += w, left -= size_t(w);
		}
		close(fds[1]);
	}
	int st = 0;
	if (rc == 0 && waitpid(pid, &st, 0) == pid)
		o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	o.out = read_file(outp);
	o.err = read_file(errp);
	close(out), close(err), unlink(outp), unlink(errp);
	return o;
}

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test {
      protected:
	fs::path dir;
	void SetUp() override
	{
		char t[] = "/tmp/pp-testXXXXXX";
		ASSERT_NE(mkdtemp(t), nullptr);
		dir = t;
	}
	void TearDown() override { fs::remove_all(dir); }
	std::string path(const std::string &name) const { return (dir / name).string(); }
	Outcome run(Invocation inv)
	{
		if (inv.cwd.empty())
			inv.cwd = dir.string();
		return run_tool(inv);
	}
};
