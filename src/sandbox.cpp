#include "sandbox.hpp"

#include "lazy.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// clang-format off
#define LIBSECCOMP(F) \
	F(seccomp_init) F(seccomp_release) F(seccomp_rule_add) F(seccomp_load) \
	F(seccomp_syscall_resolve_name) F(seccomp_syscall_resolve_num_arch)
// clang-format on
LAZY_TABLE(Libseccomp, libseccomp, "libseccomp.so.2", LIBSECCOMP)

static const Libseccomp &sc() { return *libseccomp(); }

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
constexpr int most_calls = 1024;
static std::atomic<uint64_t> untold[most_calls / 64];

// Runs in the thread whose call was refused: the call fails with EPERM.
static void on_refused(int, siginfo_t *si, void *context)
{
	auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
	uc->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
	uc->uc_mcontext.regs[0] = uint64_t(-EPERM);
#endif
	int nr = si->si_syscall;
	if (nr >= 0 && nr < most_calls)
		untold[nr / 64].fetch_or(uint64_t(1) << (nr % 64));
	refused++;
}

// The calls a run makes once set up, every thread's, found with strace over
// the whole test suite; the libraries' calls included.
static const char *const allowed[] = {"read",
                                      "write",
                                      "readv",
                                      "writev",
                                      "pread64",
                                      "pwrite64",
                                      "lseek",
                                      "close",
                                      "fstat",
                                      "newfstatat",
                                      "statx",
                                      "stat",
                                      "lstat",
                                      "openat",
                                      "open",
                                      "fcntl",
                                      "dup",
                                      "dup2",
                                      "dup3",
                                      "ftruncate",
                                      "fallocate",
                                      "fsync",
                                      "fdatasync",
                                      "fadvise64",
                                      "copy_file_range",
                                      "sendfile",
                                      "splice",
                                      "memfd_create",
                                      "mmap",
                                      "munmap",
                                      "mremap",
                                      "mprotect",
                                      "madvise",
                                      "brk",
                                      "futex",
                                      "set_robust_list",
                                      "rseq",
                                      "exit",
                                      "exit_group",
                                      "rt_sigaction",
                                      "rt_sigprocmask",
                                      "rt_sigreturn",
                                      "rt_sigtimedwait",
                                      "sigaltstack",
                                      "getpid",
                                      "gettid",
                                      "poll",
                                      "ppoll",
                                      "shutdown",
                                      "setsockopt",
                                      "getsockopt",
                                      "sched_getaffinity",
                                      "sched_yield",
                                      "nanosleep",
                                      "clock_nanosleep",
                                      "clock_gettime",
                                      "gettimeofday",
                                      "getrandom",
                                      "sysinfo",
                                      "restart_syscall",
                                      "getrlimit",
                                      "prlimit64",
                                      "fstatfs",
                                      "uname",
                                      "getuid",
                                      "geteuid",
                                      "getgid",
                                      "getegid",
                                      "readlink",
                                      "getcwd",
                                      "mincore",
                                      "membarrier"};

// An allow-list: anything else fails, and is told. No program, no socket
// but a local pair, no tracing, no new process: clone only for threads.
static int seccomp_filter()
{
	if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
		return 0; // a kernel without it: the run goes on as before
	// libseccomp 2.5 crashes where an allocation fails while it builds the
	// filter (seen under ulimit -v): the room it needs is asked for first.
	void *room = malloc(4 << 20);
	free(room);
	scmp_filter_ctx ctx = room ? sc().seccomp_init(SCMP_ACT_TRAP) : nullptr;
	if (!ctx)
		return ENOMEM;
	int r = 0;
	auto rule = [&](uint32_t action, const char *name, unsigned n, scmp_arg_cmp a = {},
	                scmp_arg_cmp b = {}) {
		int nr = sc().seccomp_syscall_resolve_name(name);
		if (r == 0 && nr != __NR_SCMP_ERROR)
			r = n == 0   ? sc().seccomp_rule_add(ctx, action, nr, 0)
			    : n == 1 ? sc().seccomp_rule_add(ctx, action, nr, 1, a)
			             : sc().seccomp_rule_add(ctx, action, nr, 2, a, b);
	};
	for (const char *name : allowed)
		rule(SCMP_ACT_ALLOW, name, 0);
	rule(SCMP_ACT_ALLOW, "clone", 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
	// glibc starts threads with clone3 where it can, and with clone where
	// the kernel says it has none; clone3's flags are out of a filter's reach.
	rule(SCMP_ACT_ERRNO(ENOSYS), "clone3", 0);
	rule(SCMP_ACT_ALLOW, "socketpair", 1, SCMP_A0_32(SCMP_CMP_EQ, AF_UNIX));
	rule(SCMP_ACT_ALLOW, "kill", 1, SCMP_A0_32(SCMP_CMP_EQ, uint32_t(getpid())));
	rule(SCMP_ACT_ALLOW, "tgkill", 1, SCMP_A0_32(SCMP_CMP_EQ, uint32_t(getpid())));
	// A terminal's input is not the run's to fake. The kernel reads the
	// request as 32 bits: so is it compared.
	rule(SCMP_ACT_ALLOW, "ioctl", 1, SCMP_A1_32(SCMP_CMP_NE, TIOCSTI));
	if (r == 0)
		r = sc().seccomp_load(ctx);
	sc().seccomp_release(ctx);
	return r < 0 ? -r : r;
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
	// Loaded while libraries can still be read.
	if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 && !libseccomp())
		return -1;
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
			char *name = sc().seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
			lines += "ERROR: System call " +
			         (name ? std::string(name) : std::to_string(nr)) +
			         " refused by the sandbox\n";
			free(name);
		}
	return lines;
}
