// The card image header block: layout, reading, check and report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

constexpr long header_offset = 7168;
constexpr unsigned header_size = 1024;
constexpr unsigned max_parts = (header_size - 32) / 16;
constexpr uint32_t usual_sig = 0x00646461;

// The header block as read; every field is decoded from these bytes.
struct ImageHeader {
	unsigned char ptable[header_size];
};

// One entry of the part table, in place inside an ImageHeader.
struct PartEntry {
	const unsigned char *at;
};

// How the parts of the input can be reached.
enum class Reach {
	by_offset, // a file: parts are read at their absolute positions
	forward,   // a whole image in a pipe: parts are read by reading on
	none,      // a pipe that started with the header block
};

struct Decoder;

struct ImageInput {
	FILE *stream;
	Reach reach;
	uint64_t pos; // stream bytes consumed, for Reach::forward
	dev_t dev;    // identity of a file input, to refuse writing onto it
	ino_t ino;
	bool is_file;
	std::string head;   // the bytes a stream gave to the header's read
	Decoder *decoder;   // where the image is decoded from a compressed input
	bool verdict_later; // a decoded image that ends early is told of at the end
};

uint16_t get_le16(const unsigned char *p);
uint32_t get_le32(const unsigned char *p);

uint32_t opaque_u32(const ImageHeader &h);
uint16_t part_count(const ImageHeader &h);
uint16_t opaque_u16(const ImageHeader &h);
const unsigned char *pad(const ImageHeader &h);
// Entries past the block are never named: i must be below max_parts.
PartEntry part_entry(const ImageHeader &h, unsigned i);
uint32_t start(PartEntry e);
uint32_t size(PartEntry e);

// The byte a part starts at in the image, and the byte after its last.
inline uint64_t part_at(PartEntry e) { return uint64_t(start(e)) * 512; }
inline uint64_t part_end(PartEntry e) { return part_at(e) + size(e); }
uint32_t opaque(PartEntry e);
uint32_t sig(PartEntry e);

// Number of entries the walk may visit without leaving the block.
unsigned walk_count(const ImageHeader &h);

// Whether entry i is chosen by part, the -p number (-1 chooses every entry).
inline bool selected(int part, unsigned i) { return part == -1 || part == int(i); }

// Returns 0, or the errno of a read that failed.
int read_header(ImageHeader &h, ImageInput &in);
bool check_header(const ImageHeader &h);

// The bytes the input holds, or UINT64_MAX where that cannot be told.
uint64_t input_size(const ImageInput &in);

struct Content;

// What the listing of a part says beyond its entry.
struct PartNotes {
	bool identify;          // say what the part holds
	const Content *content; // null: it could not be named
	// The part's digests, each its name and value in hex; null or empty: none.
	const std::vector<std::pair<std::string, std::string>> *digests;
	int verified; // a compressed image's: 1 where its checks covered every
	              // byte of the part, else 0; -1 for a plain image
};

void print_header(FILE *out, const ImageHeader &h);
void print_part(FILE *out, const ImageHeader &h, unsigned i, int verbose, const PartNotes &notes);

// The report as one JSON document, written as the walk goes: the header,
// the opening of the parts, each selected part, their close, then the
// document's.
void print_json_header(FILE *out, const ImageHeader &h);
// How far the run is confined: Landlock's ABI (0: none), seccomp, and which
// files it may open (SandboxState's files).
void print_json_sandbox(FILE *out, int landlock, bool seccomp, const char *files);
void print_json_parts_begin(FILE *out);
void print_json_part(FILE *out, const ImageHeader &h, unsigned i, bool first,
                     const PartNotes &notes);
void print_json_parts_end(FILE *out);
void print_json_end(FILE *out);

// The holds line's text: what c says the part holds, made printable;
// "unknown" for null.
std::string content_summary(const Content *c);

// A text from the image made safe for a terminal: control characters,
// bidirectional controls and bytes that are not UTF-8 become \xHH, and
// inside quotes (quoted true) so do '"' and '\\', so that no text can
// close its quotes or fake an escape.
std::string printable(const std::string &s, bool quoted = false);
