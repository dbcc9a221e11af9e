// The card image header block: reading and checking it, and the report
// printed from it, text and JSON.
#include "card_image.hpp"

#include "identify.hpp"
#include "wait_io.hpp"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

// The report's keys keep the order they are written in.
using json = nlohmann::ordered_json;

static const char magic[16] = {'P', 'H', 'O', 'E', 'N', 'I', 'X', '_',
                               'C', 'A', 'R', 'D', '_', 'I', 'M', 'G'};

uint16_t get_le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get_le32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t opaque_u32(const ImageHeader &h) { return get_le32(h.ptable + 16); }
uint16_t part_count(const ImageHeader &h) { return get_le16(h.ptable + 20); }
uint16_t opaque_u16(const ImageHeader &h) { return get_le16(h.ptable + 22); }
const unsigned char *pad(const ImageHeader &h) { return h.ptable + 24; }

PartEntry part_entry(const ImageHeader &h, unsigned i) { return {h.ptable + 32 + 16 * i}; }
uint32_t start(PartEntry e) { return get_le32(e.at); }
uint32_t size(PartEntry e) { return get_le32(e.at + 4); }
uint32_t opaque(PartEntry e) { return get_le32(e.at + 8); }
uint32_t sig(PartEntry e) { return get_le32(e.at + 12); }

unsigned walk_count(const ImageHeader &h) { return std::min<unsigned>(part_count(h), max_parts); }

// Reads up to n bytes of a stream, all it gives before its end; err is set
// where a read fails.
static size_t read_stream(int fd, char *p, size_t n, int &err)
{
	size_t got = 0;
	for (ssize_t r; got < n; got += size_t(r))
		if ((r = read_some(fd, p + got, n - got)) <= 0) {
			err = r < 0 ? errno : 0;
			break;
		}
	return got;
}

// A file is read at byte 7168. The image begins where the input stands: a
// file that stands elsewhere than at its start (a standard input a script
// has read from) is read on from there, as a pipe is. A stream may start
// with the header block or carry a whole image; which of the two it was
// decides later whether its parts can be reached. What a
// stream gave is kept, for it may yet turn out to be compressed. A read
// that fails is not the end of the input: its errno is returned, else 0.
int read_header(ImageHeader &h, ImageInput &in)
{
	FILE *f = in.stream;
	struct stat st;

	// Parts are copied from the descriptor, so stdio must never read ahead.
	setvbuf(f, nullptr, _IONBF, 0);
	in.is_file = fstat(fileno(f), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
	in.dev = in.is_file ? st.st_dev : 0;
	in.ino = in.is_file ? st.st_ino : 0;
	in.pos = 0;
	in.head.clear();
	memset(h.ptable, 0, sizeof h.ptable);

	if (lseek(fileno(f), 0, SEEK_CUR) == 0 && fseek(f, header_offset, SEEK_SET) == 0) {
		in.reach = Reach::by_offset;
		if (fread(h.ptable, 1, header_size, f) < header_size && ferror(f))
			return errno;
		return 0;
	}
	int err = 0;
	in.head.resize(header_offset + header_size);
	size_t got = read_stream(fileno(f), in.head.data(), header_size, err);
	in.pos = got;
	memcpy(h.ptable, in.head.data(), got);
	if (err)
		return err;
	if (check_header(h) || got < header_size) {
		in.reach = Reach::none;
		in.head.resize(got);
		return 0;
	}
	in.reach = Reach::forward;
	memset(h.ptable, 0, sizeof h.ptable);
	got += read_stream(fileno(f), in.head.data() + got, in.head.size() - got, err);
	in.pos = got;
	in.head.resize(got);
	if (err)
		return err;
	if (got > header_offset)
		memcpy(h.ptable, in.head.data() + header_offset, got - header_offset);
	return 0;
}

bool check_header(const ImageHeader &h) { return memcmp(h.ptable, magic, sizeof magic) == 0; }

uint64_t input_size(const ImageInput &in)
{
	struct stat st;
	int fd = fileno(in.stream);

	if (fstat(fd, &st) != 0)
		return UINT64_MAX;
	if (S_ISREG(st.st_mode))
		return uint64_t(st.st_size);
	off_t end = S_ISBLK(st.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
	return end < 0 ? UINT64_MAX : uint64_t(end);
}

void print_header(FILE *out, const ImageHeader &h)
{
	const unsigned char *p = pad(h);

	fprintf(out, "????  : %08x\n", opaque_u32(h));
	fprintf(out, "Parts : %d\n", part_count(h));
	fprintf(out, "????  : %08x\n", opaque_u16(h));
	fprintf(out, "pad   : %02x%02x%02x%02x%02x%02x%02x%02x\n", p[0], p[1], p[2], p[3], p[4],
	        p[5], p[6], p[7]);
	fputc('\n', out);
}

// The one-line summary of a part's content: its superblock, its partition
// table, or else what libmagic says of it, each text from the image made
// printable, and a label, in quotes, unable to close them.
static std::string summary(const Content &c)
{
	std::string s;
	const Signature &f = c.found;

	if (!f.type.empty()) {
		s = printable(f.type) + (f.usage.empty() ? "" : " (" + printable(f.usage) + ")");
		if (!f.label.empty())
			s += ", label \"" + printable(f.label, true) + "\"";
		if (!f.uuid.empty())
			s += ", UUID " + printable(f.uuid);
	} else if (!c.candidates.empty()) {
		s = "several signatures:";
		for (const Signature &o : c.candidates)
			s += (&o == &c.candidates[0] ? " " : ", ") + printable(o.type) + " (" +
			     printable(o.usage) + ")";
	}
	if (c.has_table)
		s += (s.empty() ? "" : "; ") + printable(c.table_type) + " partition table, " +
		     std::to_string(c.partitions.size()) + " partitions";
	if (s.empty())
		s = c.description.empty() ? "unknown" : printable(c.description);
	return s;
}

void print_part(FILE *out, const ImageHeader &h, unsigned i, int verbose, const PartNotes &notes)
{
	PartEntry e = part_entry(h, i);

	fprintf(out, "part %u:\n", i);
	// Positions past 4 GiB widen the field rather than wrap.
	fprintf(out, "\tstart: 0x%08llx (%u / 0x%08x)\n",
	        static_cast<unsigned long long>(start(e)) * 512, start(e), start(e));
	fprintf(out, "\tsize : %u\n", size(e));
	fprintf(out, "\t?????: %08x\n", opaque(e));
	if (verbose > 1 || sig(e) != usual_sig)
		fprintf(out, "\tsig??: %08x\n", sig(e));
	if (notes.identify)
		fprintf(out, "\tholds: %s\n", content_summary(notes.content).c_str());
	for (size_t k = 0; notes.digests && k < notes.digests->size(); k++)
		fprintf(out, "\t%s: %s\n", (*notes.digests)[k].first.c_str(),
		        (*notes.digests)[k].second.c_str());
	fputc('\n', out);
}

// The lengths of UTF-8 sequences and the bytes allowed second, by lead byte;
// the bytes after the second are all 80..bf.
static size_t utf8_length(const unsigned char *p, size_t left)
{
	static const struct {
		unsigned char first, last, lo, hi;
		size_t n;
	} forms[] = {{0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3},
	             {0xe1, 0xec, 0x80, 0xbf, 3}, {0xed, 0xed, 0x80, 0x9f, 3},
	             {0xee, 0xef, 0x80, 0xbf, 3}, {0xf0, 0xf0, 0x90, 0xbf, 4},
	             {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4}};
	if (p[0] < 0x80)
		return 1;
	for (const auto &f : forms) {
		if (p[0] < f.first || p[0] > f.last)
			continue;
		if (left < f.n || p[1] < f.lo || p[1] > f.hi)
			return 0;
		for (size_t k = 2; k < f.n; k++)
			if ((p[k] & 0xc0) != 0x80)
				return 0;
		return f.n;
	}
	return 0;
}

static unsigned code_point(const unsigned char *p, size_t n)
{
	unsigned cp = n == 1 ? p[0] : p[0] & (0x7f >> n);
	for (size_t k = 1; k < n; k++)
		cp = cp << 6 | (p[k] & 0x3f);
	return cp;
}

// The characters of n bytes that move a terminal or reorder a line: C0 and
// C1 controls, DEL, and the bidirectional marks, embeddings, overrides and
// isolates.
static bool moves_terminal(const unsigned char *p, size_t n)
{
	unsigned cp = code_point(p, n);
	return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x61c || cp == 0x200e ||
	       cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Texts from the image may be any bytes: what is not UTF-8 is written as
// U+FFFD rather than refused, and the characters that move a terminal or
// reorder a line (DEL, C1 controls, bidirectional controls), which the
// library writes as they are, as \u escapes. Outside strings JSON is ASCII,
// so these bytes can stand only inside one.
static void put_json(FILE *out, const json &j)
{
	std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace), safe;
	auto *p = reinterpret_cast<const unsigned char *>(text.data());

	for (size_t i = 0, n; i < text.size(); i += n) {
		n = utf8_length(p + i, text.size() - i);
		if (n == 0 || !moves_terminal(p + i, n)) {
			safe.append(text, i, n ? n : 1);
			n = n ? n : 1;
			continue;
		}
		char u[8];
		snprintf(u, sizeof u, "\\u%04x", code_point(p + i, n));
		safe += u;
	}
	fputs(safe.c_str(), out);
}

void print_json_header(FILE *out, const ImageHeader &h)
{
	const unsigned char *p = pad(h);
	char hex[17];

	snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x%02x", p[0], p[1], p[2], p[3], p[4],
	         p[5], p[6], p[7]);
	fputs("{\"header\":", out);
	put_json(out, {{"opaque_u32", opaque_u32(h)},
	               {"part_count", part_count(h)},
	               {"opaque_u16", opaque_u16(h)},
	               {"pad", hex}});
}

void print_json_sandbox(FILE *out, int landlock, bool seccomp, const char *files)
{
	fprintf(out, ",\n \"sandbox\":{\"landlock\":%d,\"seccomp\":%s,\"files\":\"%s\"}", landlock,
	        seccomp ? "true" : "false", files);
}

void print_json_parts_begin(FILE *out) { fputs(",\n \"parts\":[", out); }

void print_json_parts_end(FILE *out) { fputs("]", out); }

static void put_text(json &j, const char *key, const std::string &value)
{
	if (!value.empty())
		j[key] = value;
}

static json signature_json(const Signature &s)
{
	json j = json::object();
	put_text(j, "type", s.type);
	put_text(j, "usage", s.usage);
	put_text(j, "version", s.version);
	put_text(j, "label", s.label);
	put_text(j, "uuid", s.uuid);
	return j;
}

// Partitions of a table one level down are listed but not named: they
// carry no "content".
static json content_json(const Content &c, bool named_partitions)
{
	json j = signature_json(c.found);

	for (const Signature &o : c.candidates)
		j["candidates"].push_back(signature_json(o));
	if (c.has_table) {
		json t = json::object(), list = json::array();
		put_text(t, "type", c.table_type);
		put_text(t, "uuid", c.table_uuid);
		for (const Partition &p : c.partitions) {
			json e = {{"number", p.number}, {"offset", p.offset}, {"size", p.size}};
			put_text(e, "type", p.type);
			put_text(e, "name", p.name);
			put_text(e, "uuid", p.uuid);
			if (named_partitions)
				e["content"] = p.content ? content_json(*p.content, false) : json();
			list.push_back(std::move(e));
		}
		t["partitions"] = std::move(list);
		j["partition_table"] = std::move(t);
	}
	put_text(j, "description", c.description);
	put_text(j, "mime", c.mime);
	return j;
}

void print_json_part(FILE *out, const ImageHeader &h, unsigned i, bool first,
                     const PartNotes &notes)
{
	PartEntry e = part_entry(h, i);
	json j = {{"index", i},      {"start", start(e)},   {"offset", uint64_t(start(e)) * 512},
	          {"size", size(e)}, {"opaque", opaque(e)}, {"sig", sig(e)}};

	if (notes.identify)
		j["content"] = notes.content ? content_json(*notes.content, true) : json();
	for (size_t k = 0; notes.digests && k < notes.digests->size(); k++)
		j[(*notes.digests)[k].first] = (*notes.digests)[k].second;
	if (notes.verified >= 0)
		j["verified"] = notes.verified == 1;
	fputs(first ? "" : ",\n          ", out);
	put_json(out, j);
}

void print_json_end(FILE *out) { fputs("}\n", out); }

std::string content_summary(const Content *c) { return c ? summary(*c) : "unknown"; }

std::string printable(const std::string &s, bool quoted)
{
	std::string out;
	auto *p = reinterpret_cast<const unsigned char *>(s.data());

	for (size_t i = 0, n; i < s.size(); i += n) {
		n = utf8_length(p + i, s.size() - i);
		if (n && !moves_terminal(p + i, n) && !(quoted && (p[i] == '"' || p[i] == '\\'))) {
			out.append(s, i, n);
			continue;
		}
		// Each byte of what may not stand: a bidirectional mark too.
		for (size_t k = 0; k < (n ? n : 1); k++) {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02x", p[i + k]);
			out += hex;
		}
		n = n ? n : 1;
	}
	return out;
}
