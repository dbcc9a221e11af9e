// Naming what a part holds, with libblkid and libmagic, in place or from
// the bytes kept as a stream passes.
#include "identify.hpp"

#include "lazy.hpp"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <magic.h>
#include <sys/mman.h>
#include <unistd.h>

// clang-format off
#define LIBBLKID(F) \
	F(blkid_new_probe) F(blkid_free_probe) F(blkid_probe_set_device) \
	F(blkid_probe_lookup_value) F(blkid_partlist_numof_partitions) \
	F(blkid_partlist_get_partition) F(blkid_partition_get_start) \
	F(blkid_partition_get_size) F(blkid_partition_get_partno) \
	F(blkid_partition_get_type_string) F(blkid_partition_get_type) \
	F(blkid_partition_get_name) F(blkid_partition_get_uuid) F(blkid_do_probe) \
	F(blkid_partition_is_logical) F(blkid_init_debug) \
	F(blkid_do_safeprobe) F(blkid_probe_enable_superblocks) \
	F(blkid_probe_set_superblocks_flags) F(blkid_probe_enable_partitions) \
	F(blkid_probe_set_partitions_flags) F(blkid_probe_get_partitions)
// clang-format on
LAZY_TABLE(Libblkid, libblkid, "libblkid.so.1", LIBBLKID)

// clang-format off
#define LIBMAGIC(F) \
	F(magic_open) F(magic_load) F(magic_setparam) F(magic_error) F(magic_close) \
	F(magic_setflags) F(magic_buffer)
// clang-format on
LAZY_TABLE(Libmagic, libmagic, "libmagic.so.1", LIBMAGIC)

// The tables, once namer_open has loaded both: every other call comes
// through a Namer.
static const Libblkid &blk() { return *libblkid(); }
static const Libmagic &mag() { return *libmagic(); }

// libmagic is shown the first MiB, as `file -P bytes=1048576` is.
constexpr size_t magic_bytes = 1 << 20;

// What libblkid reads of a range, seen with strace of `blkid -p` (util-linux
// 2.38.1) on blank files of 16 MiB to 1 GiB: nothing past 4 MiB + 512 bytes
// from the start (LUKS2 keeps copies of its header up to 4 MiB in) and
// nothing before 1.5 MiB + 7.5 KiB from the end (RAID superblocks, ZFS
// labels). Both rounded up to 64 KiB; the head also holds libmagic's MiB.
#ifndef PARTPEEK_SMALL_WINDOWS
constexpr uint64_t head_window = (4 << 20) + (64 << 10);
constexpr uint64_t tail_window = (3 << 19) + (64 << 10);
#else // a fuzzer's inputs are small: windows they can fill and overflow
constexpr uint64_t head_window = 16 << 10;
constexpr uint64_t tail_window = 8 << 10;
#endif

// A hostile table can claim thousands of partitions; each costs a probe.
constexpr size_t max_named = 64;

#ifndef PARTPEEK_SMALL_WINDOWS
// What a view or a stream keeps of one part, whatever its table claims.
constexpr uint64_t keep_limit = 64 << 20;

// What partition tables are read from, in a view: the first and last
// sectors of the range and of each partition (GPT keeps 33 sectors at each
// end, BSD, Solaris and UnixWare labels lie a few sectors into a slice), and
// the MiB after a logical partition's end, where the next link of a DOS
// extended chain lies when partitions are aligned to 1 MiB.
constexpr uint64_t table_window = 64 << 10;
constexpr uint64_t link_window = (1 << 20) + (64 << 10);
#else
constexpr uint64_t keep_limit = 96 << 10;
constexpr uint64_t table_window = 4 << 10;
constexpr uint64_t link_window = 8 << 10;
#endif

struct Namer {
	magic_t magic;
	std::unique_ptr<unsigned char[]> buf; // magic_bytes
};

void NamerDeleter::operator()(Namer *n) const
{
	mag().magic_close(n->magic);
	delete n;
}

NamerPtr namer_open()
{
	if (!libblkid() || !libmagic())
		return nullptr;
	// libblkid sets itself up at its first probe, unguarded: two threads
	// that probe first at once could both, and ask who runs the process.
	blk().blkid_init_debug(0);
	magic_t m = mag().magic_open(MAGIC_NONE);
	size_t bytes = magic_bytes;

	if (!m || mag().magic_load(m, nullptr) != 0 ||
	    mag().magic_setparam(m, MAGIC_PARAM_BYTES_MAX, &bytes) != 0) {
		fprintf(stderr, "%s\n", m ? mag().magic_error(m) : strerror(errno));
		if (m)
			mag().magic_close(m);
		return nullptr;
	}
	return NamerPtr(new Namer{m, std::make_unique<unsigned char[]>(magic_bytes)});
}

struct ProbeDeleter {
	void operator()(blkid_probe p) const { blk().blkid_free_probe(p); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// A probe of [off, off + len), which must not be empty: libblkid takes a
// size of 0 to mean "to the end of the file".
static Probe open_probe(int fd, uint64_t off, uint64_t len)
{
	Probe pr(blk().blkid_new_probe());
	if (pr &&
	    blk().blkid_probe_set_device(pr.get(), fd, blkid_loff_t(off), blkid_loff_t(len)) != 0)
		pr.reset();
	return pr;
}

// Errors of libblkid leave errno as the failed call set it, or 0.
static int probe_error() { return errno ? errno : EIO; }

static std::string value(blkid_probe pr, const char *name)
{
	const char *data;
	return blk().blkid_probe_lookup_value(pr, name, &data, nullptr) == 0 ? data : "";
}

static Signature signature(blkid_probe pr)
{
	return {value(pr, "TYPE"), value(pr, "USAGE"), value(pr, "VERSION"), value(pr, "LABEL"),
	        value(pr, "UUID")};
}

static uint64_t sectors_to_bytes(blkid_loff_t s)
{
	return uint64_t(s) > UINT64_MAX / 512 ? UINT64_MAX : uint64_t(s) * 512;
}

// The table's entries as partx lists them; a number stands in for a type
// that has no text of its own.
static std::vector<Partition> partitions(blkid_partlist ls)
{
	std::vector<Partition> list;
	int count = ls ? blk().blkid_partlist_numof_partitions(ls) : 0;

	for (int i = 0; i < count; i++) {
		blkid_partition par = blk().blkid_partlist_get_partition(ls, i);
		if (!par || blk().blkid_partition_get_start(par) < 0 ||
		    blk().blkid_partition_get_size(par) < 0)
			continue;
		Partition p = {unsigned(blk().blkid_partition_get_partno(par)),
		               sectors_to_bytes(blk().blkid_partition_get_start(par)),
		               sectors_to_bytes(blk().blkid_partition_get_size(par)),
		               "",
		               "",
		               "",
		               {}};
		if (const char *t = blk().blkid_partition_get_type_string(par))
			p.type = t;
		else {
			char num[16];
			snprintf(num, sizeof num, "0x%x",
			         unsigned(blk().blkid_partition_get_type(par)));
			p.type = num;
		}
		if (const char *name = blk().blkid_partition_get_name(par))
			p.name = name;
		if (const char *uuid = blk().blkid_partition_get_uuid(par))
			p.uuid = uuid;
		p.logical = blk().blkid_partition_is_logical(par) != 0;
		list.push_back(std::move(p));
	}
	return list;
}

static int read_at(int fd, unsigned char *p, size_t n, uint64_t off, size_t &got)
{
	for (got = 0; got < n;) {
		ssize_t r = pread(fd, p + got, n - got, off_t(off + got));
		if (r == 0)
			break;
		if (r < 0 && errno != EINTR)
			return errno;
		got += size_t(std::max<ssize_t>(r, 0));
	}
	return 0;
}

// Stores bytes at their place in a file in memory. Pages of zeros are left
// out: the hole there reads as zeros already, and takes no memory. Returns
// 0 or an errno.
static int store(int fd, const unsigned char *p, size_t n, uint64_t at)
{
	const size_t page = 4096;
	for (size_t i = 0; i < n;) {
		size_t from = i;
		while (i < n) {
			size_t step = std::min(page - size_t((at + i) % page), n - i);
			bool zero = p[i] == 0 && memcmp(p + i, p + i + 1, step - 1) == 0;
			if (zero && i > from)
				break;
			i += step;
			if (zero)
				from = i;
		}
		for (size_t done = from; done < i;) {
			ssize_t w = pwrite(fd, p + done, i - done, off_t(at + done));
			if (w < 0 && errno != EINTR)
				return errno;
			done += size_t(std::max<ssize_t>(w, 0));
		}
	}
	return 0;
}

// Makes a new file in memory len bytes long, all a hole, by writing its last
// byte: a confined run may set no file's length but its destinations'.
static int size_file(int fd, uint64_t len)
{
	static const unsigned char zero = 0;
	while (len > 0 && pwrite(fd, &zero, 1, off_t(len - 1)) != 1)
		if (errno != EINTR)
			return errno;
	return 0;
}

// DOS partition types whose slices libblkid reads from a table of their
// own (BSD, Solaris and swap, Minix, UnixWare). It reads them at the
// partition's start counted from the probed range as if it were counted from
// the start of the file, so they are right only where the range starts at 0.
static bool holds_slices(blkid_partlist ls)
{
	int count = ls ? blk().blkid_partlist_numof_partitions(ls) : 0;
	for (int i = 0; i < count; i++)
		switch (blk().blkid_partition_get_type(blk().blkid_partlist_get_partition(ls, i))) {
		case 0x63:
		case 0x81:
		case 0x82:
		case 0xa5:
		case 0xa6:
		case 0xa9:
			return true;
		}
	return false;
}

using Window = std::pair<uint64_t, uint64_t>; // [from, to) of a range

// The bytes of partition p of a range of len bytes that reading its table,
// or naming it, needs: its first head and last tail bytes, and the link
// window after a logical one; none empty.
static std::vector<Window> windows_of(const Partition &p, uint64_t len, uint64_t head,
                                      uint64_t tail)
{
	uint64_t from = std::min(p.offset, len), to = from + std::min(p.size, len - from);
	std::vector<Window> w = {{from, std::min(to, from + head)},
	                         {to - std::min(to - from, tail), to}};
	if (p.logical)
		w.push_back({to, std::min(len, to + link_window)});
	std::erase_if(w, [](const Window &x) { return x.first >= x.second; });
	return w;
}

// The partitions of the table at the start of the file fd.
static std::vector<Partition> table_at_zero(int fd, uint64_t len)
{
	Probe pr = open_probe(fd, 0, len);
	if (!pr)
		return {};
	blk().blkid_probe_enable_superblocks(pr.get(), 0);
	blk().blkid_probe_enable_partitions(pr.get(), 1);
	blk().blkid_probe_set_partitions_flags(pr.get(), BLKID_PARTS_ENTRY_DETAILS);
	return partitions(blk().blkid_probe_get_partitions(pr.get()));
}

// A copy of the bytes of a range that its tables are read from, the range's
// first byte at 0 and the rest reading as zeros.
struct View {
	int fd = memfd_create("partpeek-view", MFD_CLOEXEC);
	std::vector<Window> copied;
	uint64_t bytes = 0;
	~View()
	{
		if (fd >= 0)
			close(fd);
	}
};

static int copy_window(Namer &n, int fd, uint64_t off, View &v, uint64_t from, uint64_t to)
{
	for (uint64_t at = from; at < to;) {
		size_t got;
		if (int err =
		        read_at(fd, n.buf.get(), size_t(std::min<uint64_t>(to - at, magic_bytes)),
		                off + at, got))
			return err;
		if (got == 0)
			return 0; // past the end of the file: zeros
		if (int err = store(v.fd, n.buf.get(), got, at))
			return err;
		at += got;
	}
	return 0;
}

// The partitions of the table in [off, off + len) of fd, read from a view
// in which the range starts at 0: the first and last sectors first, then,
// round after round, those of each partition found, until no partition
// asks for bytes the view lacks. Returns 0 or an errno.
static int view_table(Namer &n, int fd, uint64_t off, uint64_t len, std::vector<Partition> &list)
{
	View v;
	if (v.fd < 0)
		return errno;
	if (int err = size_file(v.fd, len))
		return err;
	list.clear();
	for (bool more = true; more;) {
		Partition range = {0, 0, len, "", "", "", {}}; // the range's own ends
		std::vector<Window> want = windows_of(range, len, table_window, table_window);
		for (size_t i = 0; i < list.size() && i < max_named; i++)
			for (Window w : windows_of(list[i], len, table_window, table_window))
				want.push_back(w);
		more = false;
		for (auto w : want) {
			if (std::find(v.copied.begin(), v.copied.end(), w) != v.copied.end())
				continue;
			if (v.bytes + (w.second - w.first) > keep_limit)
				return 0; // a hostile table: what was found stands
			if (int err = copy_window(n, fd, off, v, w.first, w.second))
				return err;
			v.copied.push_back(w);
			v.bytes += w.second - w.first;
			more = true;
		}
		if (more)
			list = table_at_zero(v.fd, len);
	}
	return 0;
}

// Where several superblocks match, each is had by probing on, as blkid
// lists them for udev.
static void candidates(blkid_probe pr, Content &c)
{
	while (blk().blkid_do_probe(pr) == 0) {
		Signature s = signature(pr);
		if (!s.type.empty() && !s.usage.empty())
			c.candidates.push_back(std::move(s));
	}
}

// What `blkid -p` asks of a range: superblocks with their labels, UUIDs,
// usage and version, and partition tables with their entries. Superblocks
// are found in place, DDF's through a pointer into the middle of the range
// too; a table whose slices libblkid would look for in the wrong place is
// read from a view where the range starts at 0, as partx reads it of the
// range saved alone.
static int probe(Namer &n, int fd, uint64_t off, uint64_t len, Content &c)
{
	Probe pr = open_probe(fd, off, len);
	if (!pr)
		return probe_error();
	blk().blkid_probe_enable_superblocks(pr.get(), 1);
	blk().blkid_probe_set_superblocks_flags(
	    pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
	                  BLKID_SUBLKS_SECTYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
	blk().blkid_probe_enable_partitions(pr.get(), 1);
	blk().blkid_probe_set_partitions_flags(pr.get(), BLKID_PARTS_ENTRY_DETAILS);
	errno = 0;
	switch (blk().blkid_do_safeprobe(pr.get())) {
	case 0:
		break;
	case 1:
		return 0;
	case -2:
		candidates(pr.get(), c);
		return 0;
	default:
		return probe_error();
	}
	c.found = signature(pr.get());
	c.table_type = value(pr.get(), "PTTYPE");
	c.table_uuid = value(pr.get(), "PTUUID");
	c.has_table = !c.table_type.empty();
	if (!c.has_table)
		return 0;
	blkid_partlist ls = blk().blkid_probe_get_partitions(pr.get());
	if (off == 0 || (ls && !holds_slices(ls))) {
		c.partitions = partitions(ls);
		return 0;
	}
	return view_table(n, fd, off, len, c.partitions);
}

// glibc's regcomp, which libmagic calls for its regex tests, frees twice
// when memory runs out under it (seen under ulimit -v): the room it may need
// is asked for before each description.
static bool room_for_magic()
{
	void *room = malloc(4 << 20);
	free(room);
	return room != nullptr;
}

static int describe(Namer &n, int fd, uint64_t off, uint64_t len, Content &c)
{
	if (!room_for_magic())
		return ENOMEM;
	size_t got;
	if (int err =
	        read_at(fd, n.buf.get(), size_t(std::min<uint64_t>(len, magic_bytes)), off, got))
		return err;
	mag().magic_setflags(n.magic, MAGIC_NONE);
	if (const char *d = mag().magic_buffer(n.magic, n.buf.get(), got))
		c.description = d;
	mag().magic_setflags(n.magic, MAGIC_MIME_TYPE);
	if (const char *d = mag().magic_buffer(n.magic, n.buf.get(), got))
		c.mime = d;
	return 0;
}

// Partitions are named within the range only: one that starts past its
// end is not named, one that runs past it is cut there.
static int name_at(Namer &n, int fd, uint64_t off, uint64_t len, size_t named, Content &c)
{
	if (len > 0)
		if (int err = probe(n, fd, off, len, c))
			return err;
	if (int err = describe(n, fd, off, len, c))
		return err;
	for (size_t i = 0; i < c.partitions.size() && i < named; i++) {
		Partition &p = c.partitions[i];
		if (p.offset >= len)
			continue;
		p.content.emplace();
		if (int err = name_at(n, fd, off + p.offset, std::min(p.size, len - p.offset), 0,
		                      *p.content))
			return err;
	}
	return 0;
}

int name_range(Namer &n, int fd, uint64_t off, uint64_t len, Content &c)
{
	return name_at(n, fd, off, len, max_named, c);
}

struct Kept {
	Namer &namer;
	int fd; // a file in memory as long as the part; what is not kept is a hole
	uint64_t len, taken;
	bool windows_found;
	std::vector<Window> windows;     // of the part
	std::vector<unsigned char> ring; // the last bytes taken
	int err;                         // the first write that failed
	size_t named;                    // partitions whose windows are kept, or max_named
	bool dropped;                    // partitions left unnamed for want of room
	size_t windowed = 0;             // partitions of the table given windows so far
	uint64_t probed_at = 0;          // bytes taken when the table was last read
	uint64_t kept_bytes = head_window + tail_window;
};

void KeptDeleter::operator()(Kept *k) const
{
	if (k->fd >= 0)
		close(k->fd);
	delete k;
}

KeptPtr keep_open(Namer &n, uint64_t len)
{
	KeptPtr k(new Kept{n,
	                   -1,
	                   len,
	                   0,
	                   false,
	                   {},
	                   std::vector<unsigned char>(tail_window),
	                   0,
	                   max_named,
	                   false});
	k->windows.push_back({0, std::min(len, head_window)});
	if ((k->fd = memfd_create("partpeek-kept", MFD_CLOEXEC)) < 0)
		return nullptr;
	if (int err = size_file(k->fd, len)) {
		k.reset();
		errno = err;
		return nullptr;
	}
	return k;
}

static void store(Kept &k, const unsigned char *p, size_t n, uint64_t at)
{
	if (!k.err)
		k.err = store(k.fd, p, n, at);
}

// Once the start of the part is kept, its partition table says which other
// bytes naming will need: the start and the end of each partition, and
// what follows a logical one. Read again as each window is filled, the
// table names the partitions that the links kept since then lead to.
static void find_windows(Kept &k)
{
	k.windows_found = true;
	k.probed_at = k.taken;
	if (k.len == 0)
		return;
	std::vector<Partition> list = table_at_zero(k.fd, k.len);
	// Memory in the file counts as surely as memory in the process: the
	// windows of a part and its partitions stay within keep_limit.
	for (size_t i = k.windowed; i < list.size() && i < max_named; i++) {
		std::vector<Window> w = windows_of(list[i], k.len, head_window, tail_window);
		uint64_t bytes = 0;
		for (Window x : w)
			bytes += x.second - x.first;
		if (k.kept_bytes + bytes > keep_limit) {
			k.named = i;
			k.dropped = true;
			return;
		}
		k.kept_bytes += bytes;
		k.windows.insert(k.windows.end(), w.begin(), w.end());
		k.windowed = i + 1;
	}
}

// The ring holds byte at of the part at at % its size; f(at, n) is called
// for each run of [from, to) that is in one piece there.
template <typename F> static void ring_pieces(const Kept &k, uint64_t from, uint64_t to, F f)
{
	for (uint64_t at = from, size = k.ring.size(); at < to;) {
		size_t n = size_t(std::min(to - at, size - at % size));
		f(at, n);
		at += n;
	}
}

static void take(Kept &k, const unsigned char *p, size_t n)
{
	for (auto [from, to] : k.windows) {
		uint64_t a = std::max(from, k.taken), b = std::min(to, k.taken + n);
		if (a < b)
			store(k, p + (a - k.taken), size_t(b - a), a);
	}
	uint64_t end = k.taken + n, size = k.ring.size();
	ring_pieces(k, end - std::min<uint64_t>(n, size), end, [&](uint64_t at, size_t piece) {
		memcpy(k.ring.data() + at % size, p + (at - k.taken), piece);
	});
	k.taken = end;
}

void keep_take(Kept &k, const unsigned char *p, size_t n)
{
	uint64_t head = k.windows.front().second;
	if (!k.windows_found && k.taken + n >= head) {
		size_t first = size_t(head - k.taken);
		take(k, p, first);
		find_windows(k);
		p += first, n -= first;
	}
	take(k, p, n);
	if (!k.windows_found || k.dropped)
		return;
	for (size_t w = 1; w < k.windows.size(); w++)
		if (k.windows[w].second > k.probed_at && k.windows[w].second <= k.taken) {
			find_windows(k);
			return;
		}
}

int name_kept(Kept &k, Content &c)
{
	// The end of what came, which is the part's end unless the image ended.
	uint64_t size = k.ring.size();
	ring_pieces(k, k.taken - std::min(k.taken, size), k.taken,
	            [&](uint64_t at, size_t n) { store(k, k.ring.data() + at % size, n, at); });
	if (k.err)
		return k.err;
	return name_at(k.namer, k.fd, 0, k.taken, k.named, c);
}

bool kept_dropped(const Kept &k) { return k.dropped; }

int kept_file(const Kept &k) { return k.fd; }
