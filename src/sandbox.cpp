// Landlock and a seccomp filter, entered by the run itself.
#include "sandbox.hpp"

#include "sandbox_rules.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/blkzoned.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <ucontext.h>
#include <unistd.h>

// Made when the tool is built, for the architecture it is built for; a
// build without the sandbox has none.
#if PARTPEEK_SANDBOX
#include "sandbox_filter.h"
#else
static sock_filter sandbox_program[1];
static sock_filter helper_program[1];
static const SandboxCall sandbox_calls[1] = {};
#endif

// Where the filter's trap can set the result of the call it refused: the
// register a call returns in. Elsewhere (ppc64le, whose two call
// instructions return errors differently, MIPS) the kernel answers EPERM
// itself, and refusals are not counted.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) ||        \
    defined(__riscv) || defined(__s390x__)
constexpr bool trap_sets_result = true;
#else
constexpr bool trap_sets_result = false;
#endif

static void set_result(ucontext_t *uc, long r)
{
#if defined(__x86_64__)
	uc->uc_mcontext.gregs[REG_RAX] = r;
#elif defined(__i386__)
	uc->uc_mcontext.gregs[REG_EAX] = int(r);
#elif defined(__aarch64__)
	uc->uc_mcontext.regs[0] = uint64_t(r);
#elif defined(__arm__)
	uc->uc_mcontext.arm_r0 = static_cast<unsigned long>(r);
#elif defined(__riscv)
	uc->uc_mcontext.__gregs[REG_A0] = static_cast<unsigned long>(r);
#elif defined(__s390x__)
	uc->uc_mcontext.gregs[2] = static_cast<unsigned long>(r);
#else
	(void)uc, (void)r;
#endif
}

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

static int landlock_abi()
{
	if (!PARTPEEK_SANDBOX)
		return 0;
	long abi =
	    syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
	return abi < 1 ? 0 : int(abi);
}

SandboxState sandbox_offered()
{
	// A kernel without seccomp filters answers EINVAL to this.
	bool filters = PARTPEEK_SANDBOX && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
	return {landlock_abi(), filters};
}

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

// A destination opened as its part comes: files may be created, written and
// emptied in its directory (and below, as Landlock grants), or an existing
// file or device granted alone.
static int grant_destination(int ruleset, const std::string &name, uint64_t handled)
{
	struct stat st;
	if (stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
		uint64_t dev = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? fs_ioctl_dev : 0;
		return grant(ruleset, name.c_str(), (write_rights | dev) & handled, 0);
	}
	size_t slash = name.rfind('/');
	std::string dir = slash == std::string::npos ? "."
	                  : slash == 0               ? "/"
	                                             : name.substr(0, slash);
	return grant(ruleset, dir.c_str(), (write_rights | LANDLOCK_ACCESS_FS_MAKE_REG) & handled,
	             O_DIRECTORY);
}

// A ruleset handling every right the kernel knows, so refused but where
// granted; handled says which of the filesystem's. Returns it, or -1.
static int every_right(int abi, uint64_t &handled)
{
	Ruleset attr = {(LANDLOCK_ACCESS_FS_REFER << (abi >= 2)) - 1, 0, 0};
	attr.fs |= (abi >= 3 ? fs_truncate : 0) | (abi >= 5 ? fs_ioctl_dev : 0);
	attr.net = abi >= 4 ? net_bind_tcp | net_connect_tcp : 0;
	attr.scoped = abi >= 6 ? scope_abstract_unix | scope_signal : 0;
	size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
	handled = attr.fs;
	return int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
}

// Confines the calling thread by ruleset, unless granting failed (err).
static int restrict_self(int ruleset, int err)
{
	if (!err && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
		err = errno;
	close(ruleset);
	return err;
}

static int landlock(const SandboxPlan &plan, int abi)
{
	uint64_t handled;
	int ruleset = every_right(abi, handled), err = 0;
	if (ruleset < 0)
		return errno;
	for (const std::string &name : plan.opened_later)
		if (name != "-" && (err = grant_destination(ruleset, name, handled)) != 0)
			break;
	return restrict_self(ruleset, err);
}

// System calls refused: their count, and which, a bit each, not yet told.
static std::atomic<unsigned> refused;
static thread_local std::atomic<unsigned> *charged;
// 32-bit words: lock-free on every architecture, so safe in a handler.
static std::atomic<uint32_t> untold[sandbox_most_calls / 32];

// Runs in the thread whose call was refused: the call fails with EPERM.
static void on_refused(int, siginfo_t *si, void *context)
{
	set_result(static_cast<ucontext_t *>(context), -EPERM);
	int nr = si->si_syscall;
	if (nr >= 0 && nr < sandbox_most_calls)
		untold[nr / 32].fetch_or(uint32_t(1) << (nr % 32));
	refused++;
	if (charged)
		(*charged)++;
}

void sandbox_charge(std::atomic<unsigned> *count) { charged = count; }

std::atomic<unsigned> *sandbox_charged() { return charged; }

#define IOCTL_VALUE(name, why) static_cast<uint32_t>(name),
static const uint32_t ioctl_requests[] = {SANDBOX_IOCTLS(IOCTL_VALUE)};

// The value a marker of the exported program stands for in this run.
static uint32_t filled(uint32_t k, const SandboxPlan &plan)
{
	if (k == marker_own_pid)
		return uint32_t(getpid());
	if (k == marker_helper_pid && plan.helper > 0)
		return uint32_t(plan.helper);
	if (k == marker_stdout_fd && plan.stdout_fd >= 0)
		return uint32_t(plan.stdout_fd);
	if (k == marker_stdout_part && plan.stdout_part >= 0)
		return uint32_t(plan.stdout_part);
	if (k == marker_block_mask)
		return plan.block_size ? ~uint32_t(plan.block_size - 1) : 0xffffffff;
	if (k == marker_block_base)
		return plan.block_size ? uint32_t(plan.block_base) : k;
	if (k == marker_async)
		return O_ASYNC;
	if (k >= marker_ioctl && k - marker_ioctl < sizeof ioctl_requests / sizeof *ioctl_requests)
		return ioctl_requests[k - marker_ioctl];
	return k;
}

// The filter made when the tool was built, with the run's values put in.
static int seccomp_filter(const SandboxPlan &plan)
{
	constexpr uint16_t jeq = BPF_JMP | BPF_JEQ | BPF_K, mask = BPF_ALU | BPF_AND | BPF_K;
	constexpr uint16_t ret = BPF_RET | BPF_K;
	for (sock_filter &f : sandbox_program) {
		if (f.code == jeq || f.code == mask)
			f.k = filled(f.k, plan);
		if (!trap_sets_result && f.code == ret && f.k == SECCOMP_RET_TRAP)
			f.k = SECCOMP_RET_ERRNO | EPERM;
		if (f.code == ret && f.k == (SECCOMP_RET_ERRNO | marker_open_errno))
			f.k = plan.opened_later.empty() ? SECCOMP_RET_ERRNO | EACCES
			                                : SECCOMP_RET_ALLOW;
	}
	sock_fprog prog = {sizeof sandbox_program / sizeof *sandbox_program, sandbox_program};
	return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 ? 0 : errno;
}

int sandbox_enter(const SandboxPlan &plan, SandboxState &entered)
{
	SandboxState offered = sandbox_offered();
	entered = {};
	if (!offered.landlock && !offered.seccomp)
		return 0;
	struct sigaction sa = {};
	sa.sa_sigaction = on_refused;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || sigaction(SIGSYS, &sa, nullptr) != 0)
		return errno;
	if (offered.landlock) {
		if (int err = landlock(plan, offered.landlock))
			return err;
		entered.landlock = offered.landlock;
		entered.files = plan.opened_later.empty() ? "opened-early" : "directories";
	}
	if (offered.seccomp) {
		if (int err = seccomp_filter(plan))
			return err;
		entered.seccomp = true;
		if (plan.opened_later.empty()) // the filter refuses every open
			entered.files = "opened-early";
	}
	return 0;
}

// Removal alone, beneath dirs.
static int landlock_helper(const std::vector<int> &dirs, int abi)
{
	uint64_t handled;
	int ruleset = every_right(abi, handled), err = 0;
	if (ruleset < 0)
		return errno;
	for (int dir : dirs) {
		landlock_path_beneath_attr rule = {LANDLOCK_ACCESS_FS_REMOVE_FILE, dir};
		if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0))
			err = errno;
	}
	return restrict_self(ruleset, err);
}

int sandbox_enter_helper(const std::vector<int> &dirs)
{
	SandboxState offered = sandbox_offered();
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return errno;
	if (int err = offered.landlock ? landlock_helper(dirs, offered.landlock) : 0)
		return err;
	sock_fprog prog = {sizeof helper_program / sizeof *helper_program, helper_program};
	if (offered.seccomp && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
		return errno;
	return 0;
}

std::vector<int> sandbox_held_fds()
{
	std::vector<int> fds;
	rlimit lim;
	int most = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1 << 20)
	               ? int(lim.rlim_cur)
	               : 1 << 20;
	// /proc lists them at once; without it, each is asked for.
	if (DIR *dir = opendir("/proc/self/fd")) {
		while (dirent *e = readdir(dir)) {
			int fd = atoi(e->d_name);
			if (fd > 2 && fd != dirfd(dir))
				fds.push_back(fd);
		}
		closedir(dir);
		return fds;
	}
	for (int fd = 3; fd < most; fd++)
		if (fcntl(fd, F_GETFD) >= 0)
			fds.push_back(fd);
	return fds;
}

unsigned sandbox_refusals() { return charged ? charged->load() : refused.load(); }

std::string sandbox_news()
{
	std::string lines;
	for (int k = 0; k < sandbox_most_calls / 32; k++)
		for (uint32_t bits = untold[k].exchange(0); bits; bits &= bits - 1) {
			int nr = k * 32 + __builtin_ctz(bits);
			std::string name = std::to_string(nr);
			for (const SandboxCall &c : sandbox_calls)
				if (c.nr == nr)
					name = c.name;
			lines += "ERROR: System call " + name + " refused by the sandbox\n";
		}
	return lines;
}

void close_all_but(std::vector<int> keep)
{
	std::sort(keep.begin(), keep.end());
	unsigned from = 0;
	for (int fd : keep) {
		if (fd < 0)
			continue;
		if (unsigned(fd) > from)
			close_range(from, unsigned(fd) - 1, 0);
		from = unsigned(fd) + 1;
	}
	close_range(from, ~0U, 0);
}
