#include "sandbox.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// Made when the tool is built: it needs the headers above.
#include "sandbox_filter.h"

// The kernel's Landlock rights past those Debian 12's headers know (ABI 2):
// fixed by the kernel's ABI, so safe to name here.
constexpr uint64_t fs_truncate = 1ULL << 14;  // ABI 3
constexpr uint64_t fs_ioctl_dev = 1ULL << 15; // ABI 5
constexpr uint64_t net_bind_tcp = 1ULL << 0;  // ABI 4
constexpr uint64_t net_connect_tcp = 1ULL << 1;
constexpr uint64_t scope_abstract_unix = 1ULL << 0; // ABI 6
constexpr uint64_t scope_signal = 1ULL << 1;

// The ruleset as ABI 6 lays it out; older kernels are given its head.
struct Ruleset {
	uint64_t fs, net, scoped;
};

// Each right a file opened to be written needs, of those handled.
constexpr uint64_t write_rights = LANDLOCK_ACCESS_FS_WRITE_FILE | fs_truncate;

static int grant(int ruleset, const char *path, uint64_t rights, int flags)
{
	landlock_path_beneath_attr rule = {rights, open(path, O_PATH | O_CLOEXEC | flags)};
	if (rule.parent_fd < 0)
		return 0; // nothing there: saving to it fails as it would have
	int r = int(syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
	int err = r == 0 ? 0 : errno;
	close(rule.parent_fd);
	return err;
}

// Files may be created, written and emptied in the directory of each
// destination to be made; an existing file or device is granted alone.
static int landlock(const std::vector<std::string> &destinations)
{
	int abi =
	    int(syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
	if (abi < 1)
		return 0; // a kernel without it: the run goes on as before
	Ruleset attr = {(LANDLOCK_ACCESS_FS_REFER << (abi >= 2)) - 1, 0, 0};
	attr.fs |= (abi >= 3 ? fs_truncate : 0) | (abi >= 5 ? fs_ioctl_dev : 0);
	attr.net = abi >= 4 ? net_bind_tcp | net_connect_tcp : 0;
	attr.scoped = abi >= 6 ? scope_abstract_unix | scope_signal : 0;
	size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
	int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
	if (ruleset < 0)
		return errno;
	int err = 0;
	for (const std::string &name : destinations) {
		struct stat st;
		if (name == "-")
			continue;
		if (stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
			uint64_t dev =
			    S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? fs_ioctl_dev : 0;
			err = grant(ruleset, name.c_str(), (write_rights | dev) & attr.fs, 0);
		} else {
			size_t slash = name.rfind('/');
			std::string dir = slash == std::string::npos ? "."
			                  : slash == 0               ? "/"
			                                             : name.substr(0, slash);
			err = grant(ruleset, dir.c_str(),
			            (write_rights | LANDLOCK_ACCESS_FS_MAKE_REG) & attr.fs,
			            O_DIRECTORY);
		}
		if (err)
			break;
	}
	if (!err && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
		err = errno;
	close(ruleset);
	return err;
}

// System calls refused: their count, and which, a bit each, not yet told.
static std::atomic<unsigned> refused;
constexpr int most_calls = sizeof sandbox_call_names / sizeof *sandbox_call_names;
static std::atomic<uint64_t> untold[most_calls / 64];

// Runs in the thread whose call was refused: the call fails with EPERM.
static void on_refused(int, siginfo_t *si, void *context)
{
	auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
	uc->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
	uc->uc_mcontext.regs[0] = uint64_t(-EPERM);
#else
#error "a refused call is made to fail on x86_64 and aarch64 only"
#endif
	int nr = si->si_syscall;
	if (nr >= 0 && nr < most_calls)
		untold[nr / 64].fetch_or(uint64_t(1) << (nr % 64));
	refused++;
}

// The filter made when the tool was built, with the run's pid put in.
static int seccomp_filter()
{
	if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
		return 0; // a kernel without it: the run goes on as before
	constexpr unsigned jeq = BPF_JMP | BPF_JEQ | BPF_K;
	for (sock_filter &f : sandbox_program)
		if (f.code == jeq && f.k == sandbox_own_pid)
			f.k = uint32_t(getpid());
	sock_fprog prog = {sizeof sandbox_program / sizeof *sandbox_program, sandbox_program};
	return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 ? 0 : errno;
}

int sandbox_enter(const std::vector<std::string> &destinations)
{
	// Sanitizer runtimes trace the process and read /proc: builds with them
	// leave the sandbox out.
	if (!PARTPEEK_SANDBOX)
		return 0;
	struct sigaction sa = {};
	sa.sa_sigaction = on_refused;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || sigaction(SIGSYS, &sa, nullptr) != 0)
		return errno;
	if (int err = landlock(destinations))
		return err;
	return seccomp_filter();
}

unsigned sandbox_refusals() { return refused.load(); }

std::string sandbox_news()
{
	std::string lines;
	for (int k = 0; k < most_calls / 64; k++)
		for (uint64_t bits = untold[k].exchange(0); bits; bits &= bits - 1) {
			int nr = k * 64 + __builtin_ctzll(bits);
			const char *name = sandbox_call_names[nr];
			lines += "ERROR: System call " +
			         (name ? std::string(name) : std::to_string(nr)) +
			         " refused by the sandbox\n";
		}
	return lines;
}
