// The mount of an image's parts: libfuse3's low-level file system, flat and
// read-only, its reads spliced from the image or from the decoded bytes.
#define FUSE_USE_VERSION 312
#include "mount.hpp"

#include "card_image.hpp"
#include "lazy.hpp"
#include "progress.hpp"
#include "sandbox.hpp"
#include "stdout_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#define LIBFUSE(F) \
	F(fuse_session_new) F(fuse_session_mount) F(fuse_session_loop_mt) \
	F(fuse_session_destroy) F(fuse_loop_cfg_create) F(fuse_loop_cfg_destroy) \
	F(fuse_set_log_func) F(fuse_req_userdata) F(fuse_reply_err) F(fuse_reply_entry) \
	F(fuse_reply_attr) F(fuse_reply_open) F(fuse_reply_data) F(fuse_reply_buf) \
	F(fuse_reply_lseek) F(fuse_add_direntry) F(fuse_opt_free_args) F(fuse_session_unmount)
// clang-format on
LAZY_TABLE(Libfuse, libfuse, "libfuse3.so.3", LIBFUSE)

static const Libfuse &fuse() { return *libfuse(); }

static const char msg_cannot_mount[] = "ERROR: Cannot mount on %s: %s\n";

struct Mount {
	fuse_session *se = nullptr;
	int word = -1; // to the command a detached run left, waiting for its status
	int null = -1; // /dev/null, to stand in for standard output once let go of
	std::vector<MountFile> files;
	SeekIndex *index = nullptr;
	uid_t uid;
	gid_t gid;
	timespec when;
};

// Ending the session closes its descriptor, but unmounts nothing: a mount
// still there is fusermount3's to take down as the run ends.
void MountDeleter::operator()(Mount *m) const
{
	if (m->se)
		fuse().fuse_session_destroy(m->se);
	if (m->null >= 0)
		close(m->null);
	delete m;
}

bool mount_name_ok(const std::string &name)
{
	return !name.empty() && name != "." && name != ".." && name != "-" &&
	       name.find('/') == std::string::npos;
}

// libfuse's messages: kept while the mount is made, to be told in one
// line where it fails, and passed on to standard error after.
static std::string *kept_log;

static void log_line(fuse_log_level, const char *fmt, va_list ap)
{
	char line[512];
	vsnprintf(line, sizeof line, fmt, ap);
	if (!kept_log)
		fputs(line, stderr);
	else if (kept_log->empty())
		*kept_log = std::string(line, strcspn(line, "\n"));
}

// Why dir cannot take the mount, as the system says it, or "". Asked here
// rather than left to fusermount3, which says it in words of its own.
static std::string unmountable(const char *dir)
{
	struct stat st;
	if (access("/dev/fuse", R_OK | W_OK) != 0)
		return std::string("/dev/fuse: ") + strerror(errno);
	if (stat(dir, &st) != 0 || (!S_ISDIR(st.st_mode) && (errno = ENOTDIR)))
		return strerror(errno);
	if (access(dir, W_OK) != 0)
		return strerror(errno);
	DIR *d = opendir(dir);
	if (!d)
		return strerror(errno);
	int entries = 0;
	while (dirent *e = readdir(d))
		entries += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
	closedir(d);
	return entries ? strerror(ENOTEMPTY) : "";
}

static Mount &mount_of(fuse_req_t req)
{
	return *static_cast<Mount *>(fuse().fuse_req_userdata(req));
}

static const MountFile *file_of(const Mount &m, fuse_ino_t ino)
{
	return ino >= 2 && ino - 2 < m.files.size() ? &m.files[size_t(ino - 2)] : nullptr;
}

// A part past the image's end is as long as the bytes there are.
static uint64_t file_size(const Mount &m, const MountFile &f)
{
	uint64_t length = seek_length(*m.index);
	return f.at >= length ? 0 : std::min(f.size, length - f.at);
}

// The image never changes under the mount, but a decoded image's length is
// known only at its end: until then sizes are asked again each time.
static double timeout(const Mount &m) { return seek_length(*m.index) == UINT64_MAX ? 0 : 3600; }

static void attributes(const Mount &m, fuse_ino_t ino, struct stat &st)
{
	st = {};
	st.st_ino = ino;
	st.st_uid = m.uid, st.st_gid = m.gid;
	st.st_atim = st.st_mtim = st.st_ctim = m.when;
	if (const MountFile *f = file_of(m, ino)) {
		st.st_mode = S_IFREG | 0444;
		st.st_nlink = 1;
		st.st_size = off_t(file_size(m, *f));
		st.st_blocks = blkcnt_t((uint64_t(st.st_size) + 511) / 512);
	} else {
		st.st_mode = S_IFDIR | 0555;
		st.st_nlink = 2;
	}
}

// Reads from the image's descriptor are spliced into the kernel's reply,
// not copied through the run; the image does not change, so the kernel
// need not ask whether pages it keeps are still good.
static void on_init(void *, fuse_conn_info *conn)
{
	conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
	conn->want &= ~unsigned(FUSE_CAP_AUTO_INVAL_DATA);
}

static void on_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	Mount &m = mount_of(req);
	for (size_t k = 0; parent == FUSE_ROOT_ID && k < m.files.size(); k++)
		if (m.files[k].name == name) {
			fuse_entry_param e = {};
			e.ino = k + 2;
			attributes(m, e.ino, e.attr);
			e.attr_timeout = e.entry_timeout = timeout(m);
			fuse().fuse_reply_entry(req, &e);
			return;
		}
	fuse().fuse_reply_err(req, ENOENT);
}

static void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
	Mount &m = mount_of(req);
	struct stat st;
	attributes(m, ino, st);
	fuse().fuse_reply_attr(req, &st, timeout(m));
}

static void add_entry(fuse_req_t req, std::string &list, const char *name, fuse_ino_t ino)
{
	struct stat st = {};
	st.st_ino = ino;
	size_t at = list.size();
	list.resize(at + fuse().fuse_add_direntry(req, nullptr, 0, name, nullptr, 0));
	fuse().fuse_add_direntry(req, list.data() + at, list.size() - at, name, &st,
	                         off_t(list.size()));
}

static void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
	Mount &m = mount_of(req);
	if (ino != FUSE_ROOT_ID) {
		fuse().fuse_reply_err(req, ENOTDIR);
		return;
	}
	std::string list;
	add_entry(req, list, ".", FUSE_ROOT_ID);
	add_entry(req, list, "..", FUSE_ROOT_ID);
	for (size_t k = 0; k < m.files.size(); k++)
		add_entry(req, list, m.files[k].name.c_str(), k + 2);
	size_t from = std::min(size_t(std::max<off_t>(off, 0)), list.size());
	fuse().fuse_reply_buf(req, list.data() + from, std::min(size, list.size() - from));
}

static void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	if (!file_of(mount_of(req), ino))
		fuse().fuse_reply_err(req, EISDIR);
	else if ((fi->flags & O_ACCMODE) != O_RDONLY)
		fuse().fuse_reply_err(req, EROFS);
	else {
		// The image does not change: pages read stay good. But while a
		// decoded image's length is unknown, a part past its end may turn
		// out shorter than it was said to be, and the kernel would fill a
		// short read's pages with zeros up to the old length: such a file
		// is read past the page cache, each read as it is answered.
		if (seek_length(*mount_of(req).index) == UINT64_MAX)
			fi->direct_io = 1, fi->fh = 1;
		else
			fi->keep_cache = 1;
		fuse().fuse_reply_open(req, fi);
	}
}

static void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi)
{
	Mount &m = mount_of(req);
	const MountFile *f = file_of(m, ino);
	uint64_t at = uint64_t(std::max<off_t>(off, 0));
	size_t n = !f || at >= f->size ? 0 : size_t(std::min<uint64_t>(size, f->size - at));
	int fd = -1;
	off_t from = 0;
	static thread_local std::vector<unsigned char> bytes;
	int err = f ? seek_place(*m.index, f->at + at, n, fd, from, bytes) : EISDIR;
	// Through the page cache a short answer would be taken for the file's
	// end: bytes that cannot be served spoil the read they are asked in. A
	// read past it stops where they begin, and the next fails.
	if (err && (fi->fh != 1 || n == 0)) {
		fuse().fuse_reply_err(req, err);
		return;
	}
	if (fd < 0) {
		fuse().fuse_reply_buf(req, reinterpret_cast<const char *>(bytes.data()), n);
		return;
	}
	fuse_bufvec buf = {};
	buf.count = 1;
	buf.buf[0].size = n;
	buf.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
	buf.buf[0].fd = fd;
	buf.buf[0].pos = from;
	fuse().fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

// Holes of a part read in place are the image's own; a decoded image is
// data from end to end.
static void on_lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_file_info *)
{
	Mount &m = mount_of(req);
	const MountFile *f = file_of(m, ino);
	uint64_t size = f ? file_size(m, *f) : 0, at = uint64_t(std::max<off_t>(off, 0));
	if (!f || (whence != SEEK_DATA && whence != SEEK_HOLE) || at >= size) {
		fuse().fuse_reply_err(req, !f ? EISDIR : at >= size ? ENXIO : EINVAL);
		return;
	}
	int fd = seek_in_place(*m.index);
	off_t r = fd < 0 ? off_t(whence == SEEK_DATA ? f->at + at : f->at + size)
	                 : lseek(fd, off_t(f->at + at), whence);
	if (r < 0 && errno != ENXIO) {
		fuse().fuse_reply_err(req, errno);
		return;
	}
	uint64_t found = r < 0 ? size : std::min(uint64_t(r) - f->at, size);
	if (whence == SEEK_DATA && found >= size)
		fuse().fuse_reply_err(req, ENXIO);
	else
		fuse().fuse_reply_lseek(req, off_t(found));
}

static const fuse_lowlevel_ops operations = [] {
	fuse_lowlevel_ops ops = {};
	ops.init = on_init;
	ops.lookup = on_lookup;
	ops.getattr = on_getattr;
	ops.readdir = on_readdir;
	ops.open = on_open;
	ops.read = on_read;
	ops.lseek = on_lseek;
	return ops;
}();

// Passes on what the detached run said on standard error, where that goes
// through a pipe, as it comes. Returns false once the run has let go of it.
static bool pass_on(int said)
{
	char buf[4096];
	ssize_t n;
	while ((n = read(said, buf, sizeof buf)) > 0 && write(STDERR_FILENO, buf, size_t(n)) == n)
		;
	return n != 0;
}

// The command's side of a detached run: it passes on what the run says (an
// indexing's progress line too) until the run's word, the status it serves
// with, or its end, and ends as it did.
[[noreturn]] static void await_word(int word, int said, pid_t run)
{
	unsigned char status;
	ssize_t r = -1;
	if (said >= 0)
		fcntl(said, F_SETFL, O_NONBLOCK);
	for (;;) {
		pollfd fds[2] = {{word, POLLIN, 0}, {said, POLLIN, 0}};
		if (poll(fds, said >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
			break;
		if (said >= 0 && fds[1].revents && !pass_on(said))
			close(said), said = -1;
		if (fds[0].revents) {
			while ((r = read(word, &status, 1)) < 0 && errno == EINTR)
				;
			break;
		}
	}
	if (said >= 0)
		pass_on(said);
	if (r == 1)
		_exit(status);
	int st = 0;
	while (waitpid(run, &st, 0) < 0 && errno == EINTR)
		;
	if (said >= 0)
		pass_on(said);
	if (WIFSIGNALED(st)) {
		signal(WTERMSIG(st), SIG_DFL);
		raise(WTERMSIG(st));
	}
	_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
}

// Leaves the command to the shell once the mount serves: the run goes on in
// a process of its own, in a session of its own, holding no directory.
// Standard error stays where it is a file, the run's log; a terminal or a
// pipe is let go of (its reader would wait for the mount's end): what the
// run says before it serves the command passes on, and what it says after
// is lost.
static int detach(Mount &m)
{
	int word[2], said[2] = {-1, -1};
	struct stat st;
	fflush(report_stream());
	bool log = fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode);
	if (pipe2(word, O_CLOEXEC) != 0 || (!log && pipe2(said, O_CLOEXEC) != 0))
		return errno;
	pid_t pid = fork();
	if (pid < 0)
		return errno;
	if (pid > 0) {
		// The command holds nothing of the run's but the two ends it reads:
		// the run may wait for a channel's end that it would hold open.
		close_all_but({0, 1, 2, word[0], said[0]});
		await_word(word[0], said[0], pid);
	}
	close(word[0]);
	m.word = word[1];
	if ((m.null = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
		return errno;
	if (!log) {
		close(said[0]);
		// Passed on as it comes, to the terminal it was.
		progress_passed_on(isatty(STDERR_FILENO));
		signal(SIGPIPE, SIG_IGN); // a write there once the command is gone fails
		if (dup2(said[1], STDERR_FILENO) < 0)
			return errno;
		close(said[1]);
	}
	setsid();
	return chdir("/") == 0 ? 0 : errno;
}

MountPtr mount_make(const char *dir, bool foreground)
{
	std::string why = unmountable(dir);
	if (why.empty() && !libfuse())
		return nullptr; // lazy_open has said why
	// libfuse's loop ends by cancelling its threads, for which the C
	// library loads libgcc_s: a confined run could not open it then.
	if (why.empty() && !dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NODELETE))
		why = dlerror();
	MountPtr m(new Mount);
	m->uid = getuid(), m->gid = getgid();
	clock_gettime(CLOCK_REALTIME, &m->when);
	// auto_unmount: fusermount3 takes the mount down when the run ends, which
	// a confined run cannot do itself.
	static char name[] = "partpeek", o[] = "-o",
	            options[] =
	                "ro,default_permissions,auto_unmount,fsname=partpeek,subtype=partpeek";
	static char *argv[] = {name, o, options, nullptr};
	fuse_args args = FUSE_ARGS_INIT(3, argv);
	std::string said;
	kept_log = &said;
	fuse().fuse_set_log_func(log_line);
	if (why.empty() &&
	    !(m->se = fuse().fuse_session_new(&args, &operations, sizeof operations, m.get())))
		why = said.empty() ? "libfuse cannot start a session" : said;
	fuse().fuse_opt_free_args(&args);
	if (m->se && fuse().fuse_session_mount(m->se, dir) != 0)
		why = said.empty() ? "the mount failed" : said;
	kept_log = nullptr;
	if (why.empty() && !foreground)
		if (int err = detach(*m))
			why = strerror(err);
	if (why.empty())
		return m;
	fprintf(stderr, msg_cannot_mount, printable(dir).c_str(), printable(why).c_str());
	return nullptr;
}

int mount_serve(Mount &m, std::vector<MountFile> files, SeekIndex &index, int status)
{
	m.files = std::move(files);
	m.index = &index;
	fflush(report_stream());
	if (m.word >= 0) {
		// Standard output is let go of, so that a command reading it ends;
		// /dev/null stands in for it, or the loop's next pipe would be
		// taken for standard output, by the sandbox too. (Standard input
		// may be the image.)
		close(STDOUT_FILENO);
		if (m.null >= 0)
			fcntl(m.null, F_DUPFD_CLOEXEC, STDOUT_FILENO);
		unsigned char word = static_cast<unsigned char>(status);
		(void)!write(m.word, &word, 1);
		close(m.word);
	}
	fuse_loop_config *config = fuse().fuse_loop_cfg_create();
	int r = config ? fuse().fuse_session_loop_mt(m.se, config) : -ENOMEM;
	if (config)
		fuse().fuse_loop_cfg_destroy(config);
	// Unmounted, the session's end finds the connection gone and only
	// gives back what it held: it could not unmount, confined.
	if (r == 0 || r == -ENODEV)
		fuse().fuse_session_unmount(m.se);
	return r < 0 && r != -ENODEV ? 1 : status;
}
