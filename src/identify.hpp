// Naming what a part holds: filesystems and other superblocks, partition
// tables and their partitions (libblkid), and a description of anything
// (libmagic). Every answer comes from the bytes of the range named alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One superblock as libblkid reports it; an empty text is a value it has not.
struct Signature {
	std::string type, usage, version, label, uuid;
	bool operator==(const Signature &) const = default;
};

struct Partition;

struct Content {
	Signature found;                   // no type where several signatures match
	std::vector<Signature> candidates; // those several signatures
	bool has_table = false;
	std::string table_type, table_uuid;
	std::vector<Partition> partitions;
	std::string description, mime;
	bool operator==(const Content &) const = default;
};

struct Partition {
	unsigned number;
	uint64_t offset, size; // bytes, from the start of the range the table is in
	std::string type, name, uuid;
	std::optional<Content> content; // none: it lies past the bytes there are
	bool logical = false; // in a DOS extended partition, whose next link may follow it
	bool operator==(const Partition &) const = default;
};

// The magic database, loaded once for the run.
struct Namer;
struct NamerDeleter {
	void operator()(Namer *n) const;
};
using NamerPtr = std::unique_ptr<Namer, NamerDeleter>;

// Loads the database. Returns null after a message on standard error.
NamerPtr namer_open();

// Names the len bytes at off of fd, and the partitions of a table found
// there one level down. Returns 0, or the errno of a read that failed.
int name_range(Namer &n, int fd, uint64_t off, uint64_t len, Content &c);

// The bytes of a part read from a stream that naming needs, kept as they
// pass: the start and the end of the part and of each partition its table
// names, in a file in memory whose other bytes read as zeros.
struct Kept;
struct KeptDeleter {
	void operator()(Kept *k) const;
};
using KeptPtr = std::unique_ptr<Kept, KeptDeleter>;

// For a part of len bytes. Returns null with errno set when no room for the
// kept bytes can be had.
KeptPtr keep_open(Namer &n, uint64_t len);

// The next n bytes of the part.
void keep_take(Kept &k, const unsigned char *p, size_t n);

// Names the bytes taken, as name_range would have named them in place,
// but for partitions whose bytes there was no room to keep: they are left
// unnamed. Returns 0, or an errno.
int name_kept(Kept &k, Content &c);

// Whether some partitions were left unnamed for want of room: at most 64 MiB
// of a part are kept, whatever its table claims.
bool kept_dropped(const Kept &k);

// The file in memory the bytes are kept in, each at its place in the part.
int kept_file(const Kept &k);
