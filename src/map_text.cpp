// The map as text: the strip and its legend on a terminal, and the rows,
// sized to the width they are given.
#include "map_text.hpp"

#include <algorithm>
#include <cstring>

constexpr uint64_t header_start = header_offset, header_end = header_offset + header_size;

// A part's symbol, where colour cannot tell parts apart: 0-9, a-z, A-Z, one
// for each entry a block holds.
static const char part_symbols[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Hues readable on dark and light backgrounds (ANSI colour numbers):
// parts cycle through blue, green, yellow, magenta and cyan; an overlap is
// red, the header block white. -1: none.
static const int part_hues[] = {4, 2, 3, 5, 6};
constexpr int red = 1, white = 7;

static bool is(const Stretch &s, const char *kind) { return strcmp(s.kind, kind) == 0; }
static bool is_kind(const Problem &p, const char *kind) { return strcmp(p.kind, kind) == 0; }

static bool in_header(const Stretch &s)
{
	return s.offset >= header_start && s.offset < header_end;
}

// A stretch that is one part's alone, where the image holds it or past it.
static bool one_part(const Stretch &s)
{
	return is(s, "part") || (is(s, "past_end") && s.parts.size() == 1);
}

static char symbol(const Stretch &s)
{
	if (one_part(s))
		return part_symbols[s.parts[0] % 62];
	// The header block shows as itself, whatever covers it.
	if (is(s, "header") || (is(s, "overlap") && in_header(s)))
		return '=';
	if (is(s, "overlap"))
		return '!';
	if (is(s, "past_end"))
		return '>';
	return '.';
}

static int hue(const Stretch &s)
{
	if (one_part(s))
		return part_hues[s.parts[0] % 5];
	if (is(s, "header"))
		return white;
	if (is(s, "overlap") || is(s, "past_end"))
		return red;
	return -1;
}

// A strip cell's colours: the hue behind, black or white text on it.
static std::string background(int h)
{
	if (h < 0)
		return "";
	bool dark = h == 4 || h == 5 || h == red;
	return std::string("\033[") + (dark ? "97" : "30") + ";4" + char('0' + h) + "m";
}

static std::string foreground(int h)
{
	return h < 0 ? "" : std::string("\033[3") + char('0' + h) + "m";
}

static const char plain[] = "\033[0m";

// Columns a text takes: one for each character (UTF-8 continuation bytes
// take none).
static size_t columns(const std::string &t)
{
	return size_t(std::count_if(t.begin(), t.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// The text cut to n columns, its last one an ellipsis where it was cut.
static std::string cut(const std::string &t, size_t n)
{
	if (columns(t) <= n)
		return t;
	std::string out;
	size_t used = 0;
	for (size_t k = 0; k < t.size() && n > 0; k++) {
		bool starts = (t[k] & 0xc0) != 0x80;
		if (starts && ++used == n)
			return out + "\u2026";
		out += t[k];
	}
	return out;
}

// "0,1,5" for the first most indexes of a list, and " +2 more" for the rest.
static std::string index_list(const std::vector<unsigned> &parts, size_t most, const char *more)
{
	std::string t;
	for (size_t k = 0; k < parts.size() && k < most; k++) {
		if (k)
			t += ',';
		t += std::to_string(parts[k]);
	}
	if (parts.size() > most)
		t += " +" + std::to_string(parts.size() - most) + more;
	return t;
}

// What a row's label may say, longest first; the first that fits is used.
static std::vector<std::string> labels(const Stretch &s, const std::string &holds, size_t room)
{
	const std::vector<unsigned> &p = s.parts;
	std::string one = p.empty() ? "" : std::to_string(p[0]);
	if (is(s, "before_header"))
		return {"before the header block", "before header", "pre-hdr", "<hdr"};
	if (is(s, "header"))
		return {"header block", "header", "hdr"};
	if (is(s, "unused"))
		return {"unused", "free"};
	if (is(s, "overlap")) {
		std::string hdr = in_header(s) ? "hdr + " : "",
		            parts = p.size() > 1 ? "parts " : "part ";
		return {hdr + parts + index_list(p, p.size(), ""),
		        hdr + parts + index_list(p, 3, " more"),
		        hdr + parts + index_list(p, 1, " more"), hdr + parts + index_list(p, 1, ""),
		        (in_header(s) ? "h+p" : "p") + index_list(p, 1, "")};
	}
	if (is(s, "past_end"))
		return {"past end: part" + std::string(p.size() > 1 ? "s " : " ") +
		            index_list(p, p.size(), ""),
		        "past end: " + index_list(p, 3, " more"),
		        "past end: " + index_list(p, 1, ""), ">p" + index_list(p, 1, "")};
	std::string part = "part " + one;
	if (holds.empty())
		return {part, "p" + one};
	std::string full = part + ": " + holds;
	if (room >= columns(part) + 6)
		return {cut(full, room), part, "p" + one};
	return {part, "p" + one};
}

static std::string label(const Stretch &s, const std::vector<std::string> &holds, size_t room)
{
	std::string h = one_part(s) && s.parts[0] < holds.size() ? holds[s.parts[0]] : "";
	std::vector<std::string> ladder = labels(s, h, room);
	for (const std::string &l : ladder)
		if (columns(l) <= room)
			return l;
	return cut(ladder.back(), room);
}

// A stretch so far beyond the image's size that drawn to scale it would
// leave the image invisible: drawn as a break with its size instead.
static bool broken(uint64_t size, uint64_t scale_of) { return size / 64 > scale_of; }

// The size the breaks are measured against: the image's, or where it is
// not known, the bytes up to the last stretch's start.
static uint64_t image_size(const std::vector<Stretch> &map, uint64_t length)
{
	if (length != UINT64_MAX)
		return std::max<uint64_t>(length, 1);
	return std::max<uint64_t>(map.back().offset, header_end);
}

// A bar of the stretch's share of scale, in width columns, never less than
// one whole column: eighths of a column in block characters on a
// terminal, else '#'; a break is a '~' (an ellipsis on a terminal).
static std::string bar(uint64_t size, uint64_t scale, unsigned width, const MapStyle &style, int h,
                       bool is_break)
{
	static const char *const eighths[] = {"",       "\u258f", "\u258e", "\u258d",
	                                      "\u258c", "\u258b", "\u258a", "\u2589"};
	std::string on = style.color ? foreground(h) : "", off = on.empty() ? "" : plain;
	if (is_break)
		return on + (style.terminal ? "\u22ef" : "~") + off + std::string(width - 1, ' ');
	unsigned steps = style.terminal ? 8 : 1;
	auto n = unsigned(double(size) / double(scale) * width * steps + 0.5);
	n = std::clamp(n, steps, width * steps);
	std::string b;
	for (unsigned k = 0; k < n / steps; k++)
		b += style.terminal ? "\u2588" : "#";
	if (style.terminal)
		b += eighths[n % 8];
	return on + b + off + std::string(width - (n + steps - 1) / steps, ' ');
}

// The strip's records are this file's alone: a record of the same name
// elsewhere in a program must not lend them its members.
namespace {

// One column of the strip: its character (UTF-8) and its hue.
struct Cell {
	std::string text;
	int hue;
};

// A stretch, or a gap between stretches past the end, as the strip draws it.
struct Piece {
	const Stretch *s; // null: a gap
	uint64_t size;
	bool is_break;
	unsigned needed; // columns it must have: every part, and the header block, is seen
	std::vector<unsigned> shows; // parts with no stretch of their own, shown in it
	unsigned cols = 0;
};

} // namespace

static std::vector<Piece> pieces(const std::vector<Stretch> &map, uint64_t scale_of)
{
	std::vector<bool> seen(max_parts);
	for (const Stretch &s : map)
		if (one_part(s))
			seen[s.parts[0] % max_parts] = true;
	std::vector<Piece> list;
	uint64_t end = 0;
	for (const Stretch &s : map) {
		if (s.offset > end) // bytes past the end that no part claims
			list.push_back({nullptr, s.offset - end, true, 0, {}});
		Piece p = {&s, s.size, broken(s.size, scale_of), 0, {}};
		// A part that lies within others only shows beside their mark.
		for (unsigned i : s.parts)
			if (!one_part(s) && !seen[i % max_parts])
				p.shows.push_back(i), seen[i % max_parts] = true;
		if (!is(s, "unused") && !is(s, "before_header"))
			p.needed = 1 + unsigned(p.shows.size());
		list.push_back(std::move(p));
		end = s.offset + s.size;
	}
	return list;
}

// A break as the strip draws it: its symbol, those of the parts shown in
// it in their own colours, the ellipsis and the size it stands for; short,
// the ellipsis after the symbols that must be seen.
static std::vector<Cell> break_cells(const Piece &p, bool full)
{
	std::vector<Cell> cells;
	int h = p.s ? hue(*p.s) : -1;
	if (p.s && (full || p.needed)) {
		cells.push_back({std::string(1, symbol(*p.s)), h});
		for (unsigned i : p.shows)
			cells.push_back({std::string(1, part_symbols[i % 62]), part_hues[i % 5]});
	}
	cells.push_back({"\u22ef", h});
	for (char c : full ? human_size(p.size) : "")
		cells.push_back({std::string(1, c), h});
	return cells;
}

// The columns a piece must have: a break its short text's, a piece that
// must be seen those of its symbols.
static unsigned least(const Piece &p)
{
	return p.is_break ? unsigned(break_cells(p, false).size()) : p.needed;
}

// Columns for each piece of the strip, total in all: what each must have
// first, so that every part and the header block are seen whatever the
// breaks; then a break its size, the largest breaks first, where there is
// room; others one column where there is room, and what is left shared by
// size.
static void share_columns(std::vector<Piece> &list, unsigned total)
{
	unsigned left = total;
	uint64_t scale = 0;
	for (Piece &p : list)
		if (p.is_break || p.needed) {
			p.cols = std::min(least(p), left), left -= p.cols;
			scale += p.is_break ? 0 : p.size;
		}
	std::vector<Piece *> breaks;
	for (Piece &p : list)
		if (p.is_break)
			breaks.push_back(&p);
	std::stable_sort(breaks.begin(), breaks.end(),
	                 [](const Piece *a, const Piece *b) { return a->size > b->size; });
	for (Piece *p : breaks) {
		unsigned more = unsigned(break_cells(*p, true).size()) - p->cols;
		if (p->cols == least(*p) && more <= left)
			p->cols += more, left -= more;
	}
	std::vector<Piece *> rest;
	for (Piece &p : list)
		if (!p.is_break && !p.needed)
			rest.push_back(&p);
	std::stable_sort(rest.begin(), rest.end(),
	                 [](const Piece *a, const Piece *b) { return a->size > b->size; });
	for (Piece *p : rest)
		if (left > 0)
			p->cols = 1, left--, scale += p->size;
	// What is left, by size: whole shares first, then the largest remainders.
	std::vector<std::pair<double, Piece *>> remainders;
	unsigned given = 0, spare = left;
	for (Piece &p : list)
		if (!p.is_break && p.cols > 0 && scale > 0) {
			double share = double(p.size) / double(scale) * spare;
			p.cols += unsigned(share), given += unsigned(share);
			remainders.push_back({share - double(unsigned(share)), &p});
		}
	std::stable_sort(remainders.begin(), remainders.end(),
	                 [](const auto &a, const auto &b) { return a.first > b.first; });
	for (size_t k = 0; given < spare && k < remainders.size(); k++, given++)
		remainders[k].second->cols++;
}

static std::vector<Cell> strip_cells(const std::vector<Piece> &list, bool color)
{
	std::vector<Cell> cells;
	for (const Piece &p : list) {
		if (p.cols == 0)
			continue;
		int h = p.s ? hue(*p.s) : -1;
		if (p.is_break) {
			std::vector<Cell> t = break_cells(p, p.cols > least(p));
			cells.insert(cells.end(), t.begin(), t.end());
			continue;
		}
		char c = symbol(*p.s);
		// In colour a part shows its symbol once; without, in every column.
		// Parts within others follow their mark.
		bool once = color && h >= 0 && one_part(*p.s);
		for (unsigned k = 0; k < p.cols; k++)
			if (k > 0 && k <= p.shows.size())
				cells.push_back({std::string(1, part_symbols[p.shows[k - 1] % 62]),
				                 part_hues[p.shows[k - 1] % 5]});
			else
				cells.push_back({std::string(1, once && k > 0 ? ' ' : c), h});
	}
	return cells;
}

static void print_cells(FILE *out, const std::vector<Cell> &cells, size_t from, size_t n,
                        bool color)
{
	int now = -1;
	std::string line;
	for (size_t k = from; k < from + n && k < cells.size(); k++) {
		int h = color ? cells[k].hue : -1;
		if (h != now)
			line += (now >= 0 ? plain : "") + background(h), now = h;
		line += cells[k].text;
	}
	if (now >= 0)
		line += plain;
	fprintf(out, "%s\n", line.c_str());
}

// The legend: what each symbol of the strip stands for, in lines of width.
static void print_legend(FILE *out, const std::vector<Stretch> &map, bool breaks, unsigned width,
                         bool color)
{
	unsigned top = 0;
	bool any_part = false, unused = false, overlap = false, past = false;
	for (const Stretch &s : map) {
		for (unsigned i : s.parts)
			top = std::max(top, i), any_part = true;
		unused |= is(s, "unused") || is(s, "before_header");
		overlap |= is(s, "overlap");
		past |= is(s, "past_end") && !one_part(s);
	}
	auto range = [](unsigned a, unsigned b) {
		std::string from(1, part_symbols[a]), to(1, part_symbols[b]);
		std::string name = a == b ? "part " + std::to_string(a)
		                          : "parts " + std::to_string(a) + "-" + std::to_string(b);
		return (a == b ? from : from + "-" + to) + " " + name;
	};
	std::vector<std::pair<std::string, int>> tokens;
	if (any_part)
		for (unsigned a : {0u, 10u, 36u})
			if (top >= a)
				tokens.push_back({range(a, std::min(top, a == 0    ? 9u
				                                         : a == 10 ? 35u
				                                                   : 61u)),
				                  -1});
	tokens.push_back({"= header block", white});
	if (unused)
		tokens.push_back({". unused", -1});
	if (overlap)
		tokens.push_back({"! overlap", red});
	if (past)
		tokens.push_back({"> past the end", red});
	if (breaks)
		tokens.push_back({"\u22ef not to scale", -1});
	std::string line;
	size_t used = 0;
	for (auto &[t, h] : tokens) {
		size_t n = columns(t);
		if (used > 0 && used + 2 + n > width) {
			fprintf(out, "%s\n", line.c_str());
			line.clear(), used = 0;
		}
		std::string first = t.substr(0, 1), rest = t.substr(1);
		if (color && h >= 0)
			first = background(h) + first + plain;
		line += (used ? "  " : "") + first + rest;
		used += (used ? 2 : 0) + n;
	}
	fprintf(out, "%s\n", line.c_str());
}

// The strip: the span from byte 0 to the end, in one line of the width, or
// two where there are more parts and breaks than columns; more where two
// cannot hold each part's column and each break's ellipsis.
static void print_strip(FILE *out, const std::vector<Stretch> &map, uint64_t scale_of,
                        const MapStyle &style)
{
	std::vector<Piece> list = pieces(map, scale_of);
	unsigned full = 0, must = 0;
	bool breaks = false;
	for (const Piece &p : list) {
		full += p.is_break ? unsigned(break_cells(p, true).size()) : p.needed;
		must += least(p);
		breaks |= p.is_break;
	}
	unsigned lines = full <= style.width ? 1
	                 : full <= 2 * style.width
	                     ? 2
	                     : std::max(2u, (must + style.width - 1) / style.width);
	share_columns(list, style.width * lines);
	std::vector<Cell> cells = strip_cells(list, style.color);
	cells.resize(style.width * lines, {" ", -1});
	for (unsigned k = 0; k < lines; k++)
		print_cells(out, cells, k * style.width, style.width, style.color);
	print_legend(out, map, breaks, style.width, style.color);
}

void print_map(FILE *out, const std::vector<Stretch> &map, uint64_t length, const MapStyle &style,
               const std::vector<std::string> &holds)
{
	if (map.empty())
		return;
	uint64_t scale_of = image_size(map, length), last = map.back().offset + map.back().size;
	if (style.terminal)
		print_strip(out, map, scale_of, style);
	// Columns sized from the widest value a table can name (0x + 11 hex
	// digits), so that every row aligns; below 80 columns the end column
	// goes, then the offsets take the digits this image needs.
	bool narrow = style.width < 80;
	int digits = 11, sep = narrow ? 1 : 2, size_width = 10;
	if (narrow) {
		digits = 4, size_width = 0;
		while (digits < 11 && last >> (4 * digits) > 0)
			digits++;
		for (const Stretch &s : map)
			size_width = std::max(size_width, int(human_size(s.size).size()));
	}
	unsigned fixed = unsigned((2 + digits + sep) * (narrow ? 1 : 2) + size_width + 2 * sep);
	size_t longest = 0;
	uint64_t scale = 0;
	for (const Stretch &s : map) {
		longest = std::max(longest, columns(label(s, holds, 30)));
		if (!broken(s.size, scale_of))
			scale += s.size;
	}
	unsigned bar_width = 10;
	if (style.width > fixed + longest + 10)
		bar_width = style.width - fixed - unsigned(longest);
	size_t room = style.width > fixed + bar_width ? style.width - fixed - bar_width : 0;
	for (const Stretch &s : map) {
		std::string row;
		char field[64];
		snprintf(field, sizeof field, "0x%0*llx%*s", digits,
		         static_cast<unsigned long long>(s.offset), sep, "");
		row += field;
		if (!narrow) {
			snprintf(field, sizeof field, "0x%0*llx%*s", digits,
			         static_cast<unsigned long long>(s.offset + s.size), sep, "");
			row += field;
		}
		snprintf(field, sizeof field, "%*s%*s", size_width, human_size(s.size).c_str(), sep,
		         "");
		row += field;
		row += bar(s.size, std::max<uint64_t>(scale, 1), bar_width, style, hue(s),
		           broken(s.size, scale_of));
		row += std::string(size_t(sep), ' ') + label(s, holds, room);
		fprintf(out, "%s\n", row.c_str());
	}
}

void print_hidden(FILE *out, const std::vector<Problem> &problems, unsigned width)
{
	for (const Problem &p : problems) {
		// Longest first; the last fits 40 columns whatever the entry.
		char line[3][96];
		auto n = static_cast<unsigned long long>(p.size / 16),
		     at = static_cast<unsigned long long>(p.offset);
		std::string size = human_size(p.size);
		if (is_kind(p, "hidden_entry")) {
			snprintf(line[0], sizeof line[0],
			         "entry %u, past the part count: %s at 0x%010llx", p.parts[0],
			         size.c_str(), at);
			snprintf(line[1], sizeof line[1], "hidden entry %u: %s at 0x%llx",
			         p.parts[0], size.c_str(), at);
			snprintf(line[2], sizeof line[2], "hidden %u: %s at 0x%llx", p.parts[0],
			         size.c_str(), at);
		} else if (is_kind(p, "truncated_table")) {
			snprintf(line[0], sizeof line[0],
			         "%llu entries past the header block, not read", n);
			snprintf(line[1], sizeof line[1], "%llu entries past the block, not read",
			         n);
			snprintf(line[2], sizeof line[2], "%s", line[1]);
		} else
			continue;
		int k = 0;
		while (k < 2 && strlen(line[k]) > width)
			k++;
		fprintf(out, "%s\n", line[k]);
	}
}
