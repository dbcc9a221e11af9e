// Runs the built partpeek with chosen standard streams and collects what it did.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

struct Outcome {
	std::string out, err;
	int status = -1; // as a shell sees it: 128 + n after signal n
	bool timed_out = false;
};

struct Invocation {
	std::vector<std::string> args;
	std::string cwd;
	std::string stdin_file;            // redirect standard input from this file
	const std::string *pipe = nullptr; // else feed these bytes through a real pipe
	std::string stdout_file;           // else standard output is captured
	bool close_stdout = false;
	std::vector<std::string> env;      // extra NAME=VALUE entries
	int stdin_fd = -1, stdout_fd = -1; // descriptors of the test's own, handed over as they are
	// Feeds the pipe on standard input instead of the bytes of pipe.
	std::function<void(int fd, pid_t pid)> feeder;
	// Called once the tool runs, while it runs, for a run that is not fed.
	std::function<void(pid_t pid)> watcher;
	std::vector<int> ignored; // signals the tool starts with ignored
	int time_limit = 120;     // seconds before the run is killed and counted as hung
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

inline bool write_all_to(int fd, const char *p, size_t left)
{
	for (ssize_t w; left > 0; p += w, left -= size_t(w))
		if ((w = write(fd, p, left)) <= 0)
			return false; // the tool stopped reading
	return true;
}

// Part contents are long: on a mismatch, say where rather than print them.
inline testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
	if (got == want)
		return testing::AssertionSuccess();
	size_t at = 0;
	while (at < got.size() && at < want.size() && got[at] == want[at])
		at++;
	return testing::AssertionFailure() << got.size() << " bytes, expected " << want.size()
	                                   << ", first difference at " << at;
}

// Kills the process once the time limit has passed; a pidfd names it, so a
// reaped and reused pid is never hit.
class Watchdog {
	int pidfd;
	std::thread thread;

      public:
	std::atomic<bool> fired{false};
	Watchdog(pid_t pid, int seconds) : pidfd(int(syscall(SYS_pidfd_open, pid, 0)))
	{
		thread = std::thread([this, seconds] {
			pollfd p = {pidfd, POLLIN, 0};
			if (pidfd >= 0 && poll(&p, 1, seconds * 1000) == 0) {
				fired = true;
				syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
			}
		});
	}
	~Watchdog()
	{
		thread.join();
		close(pidfd);
	}
};

// Spawned rather than forked: the test process can be large under the
// sanitizers, and some tests run the tool thousands of times.
inline Outcome run_tool(const Invocation &inv)
{
	char outp[] = "/tmp/pp-outXXXXXX", errp[] = "/tmp/pp-errXXXXXX";
	int out = mkostemp(outp, O_CLOEXEC), err = mkostemp(errp, O_CLOEXEC), fds[2] = {-1, -1};
	bool piped = inv.pipe || inv.feeder;
	if (piped && pipe2(fds, O_CLOEXEC) != 0)
		ADD_FAILURE() << "pipe";
	signal(SIGPIPE, SIG_IGN);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	if (!inv.cwd.empty())
		posix_spawn_file_actions_addchdir_np(&fa, inv.cwd.c_str());
	if (piped)
		posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
	else if (inv.stdin_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, inv.stdin_fd, 0);
	else
		posix_spawn_file_actions_addopen(
		    &fa, 0, inv.stdin_file.empty() ? "/dev/null" : inv.stdin_file.c_str(), O_RDONLY,
		    0);
	if (inv.stdout_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, inv.stdout_fd, 1);
	else if (inv.stdout_file.empty())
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
	for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
		sigaddset(&def, sig);
	for (int sig : inv.ignored)
		sigdelset(&def, sig);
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
	// A disposition of SIG_IGN is inherited across exec; the rest are not.
	std::vector<struct sigaction> saved(inv.ignored.size());
	for (size_t i = 0; i < inv.ignored.size(); i++) {
		struct sigaction ign = {};
		ign.sa_handler = SIG_IGN;
		sigaction(inv.ignored[i], &ign, &saved[i]);
	}
	pid_t pid;
	int rc = posix_spawn(&pid, PARTPEEK_BIN, &fa, &attr, argv.data(), envp.data());
	for (size_t i = 0; i < inv.ignored.size(); i++)
		sigaction(inv.ignored[i], &saved[i], nullptr);
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	Outcome o;
	if (rc != 0)
		ADD_FAILURE() << "cannot run " << PARTPEEK_BIN << ": " << strerror(rc);
	if (rc == 0) {
		Watchdog dog(pid, inv.time_limit);
		if (piped) {
			close(fds[0]);
			if (inv.feeder)
				inv.feeder(fds[1], pid);
			else
				write_all_to(fds[1], inv.pipe->data(), inv.pipe->size());
			close(fds[1]);
		} else if (inv.watcher) {
			inv.watcher(pid);
		}
		int st = 0;
		if (waitpid(pid, &st, 0) == pid)
			o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		o.timed_out = dog.fired;
	} else if (piped) {
		close(fds[0]), close(fds[1]);
	}
	if (o.timed_out) {
		o.status = -1;
		ADD_FAILURE() << "hung: killed after " << inv.time_limit
		              << " s: " << testing::PrintToString(inv.args);
	}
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
