#include "card_image.hpp"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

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

static size_t discard(FILE *f, size_t n)
{
	unsigned char scratch[4096];
	size_t got = 0, r;

	for (; n > 0; n -= r, got += r)
		if ((r = fread(scratch, 1, std::min(n, sizeof scratch), f)) == 0)
			break;
	return got;
}

// A file is read at byte 7168 from where it stands. A stream that cannot be
// positioned may start with the header block or carry a whole image; which of
// the two it was decides later whether its parts can be reached.
void read_header(ImageHeader &h, ImageInput &in)
{
	FILE *f = in.stream;
	struct stat st;

	// Parts are copied from the descriptor, so stdio must never read ahead.
	setvbuf(f, nullptr, _IONBF, 0);
	in.is_file = fstat(fileno(f), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
	in.dev = in.is_file ? st.st_dev : 0;
	in.ino = in.is_file ? st.st_ino : 0;
	in.pos = 0;
	memset(h.ptable, 0, sizeof h.ptable);

	if (fseek(f, header_offset, SEEK_CUR) == 0) {
		in.reach = Reach::by_offset;
		(void)!fread(h.ptable, 1, header_size, f);
		return;
	}
	in.pos = fread(h.ptable, 1, header_size, f);
	if (check_header(h) || in.pos < header_size) {
		in.reach = Reach::none;
		return;
	}
	in.reach = Reach::forward;
	memset(h.ptable, 0, sizeof h.ptable);
	in.pos += discard(f, header_offset - header_size);
	if (in.pos == header_offset)
		in.pos += fread(h.ptable, 1, header_size, f);
}

bool check_header(const ImageHeader &h) { return memcmp(h.ptable, magic, sizeof magic) == 0; }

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

void print_part(FILE *out, const ImageHeader &h, unsigned i, int verbose)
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
	fputc('\n', out);
}

// Every value is a number or hex digits, so nothing needs escaping.
void print_json_header(FILE *out, const ImageHeader &h)
{
	const unsigned char *p = pad(h);

	fprintf(out,
	        "{\"header\":{\"opaque_u32\":%u,\"part_count\":%u,\"opaque_u16\":%u,"
	        "\"pad\":\"%02x%02x%02x%02x%02x%02x%02x%02x\"},\n \"parts\":[",
	        opaque_u32(h), part_count(h), opaque_u16(h), p[0], p[1], p[2], p[3], p[4], p[5],
	        p[6], p[7]);
}

void print_json_part(FILE *out, const ImageHeader &h, unsigned i, bool first)
{
	PartEntry e = part_entry(h, i);

	fprintf(out,
	        "%s{\"index\":%u,\"start\":%u,\"offset\":%llu,\"size\":%u,\"opaque\":%u,"
	        "\"sig\":%u}",
	        first ? "" : ",\n          ", i, start(e),
	        static_cast<unsigned long long>(start(e)) * 512, size(e), opaque(e), sig(e));
}

void print_json_end(FILE *out) { fputs("]}\n", out); }
