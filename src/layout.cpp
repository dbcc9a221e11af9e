// The table's problems and the image's stretches in byte order, as text
// and JSON.
#include "layout.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

constexpr uint64_t header_start = header_offset, header_end = header_offset + header_size;

// The bytes [a, b) and [c, d) share, as an offset and a size (0: none).
static std::pair<uint64_t, uint64_t> shared(uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
	uint64_t from = std::max(a, c), to = std::min(b, d);
	return {from, to > from ? to - from : 0};
}

// Each walked entry's bytes as [offset, end), decoded once.
static std::vector<std::pair<uint64_t, uint64_t>> spans(const ImageHeader &h)
{
	std::vector<std::pair<uint64_t, uint64_t>> list;
	for (unsigned i = 0; i < walk_count(h); i++)
		list.push_back({part_at(part_entry(h, i)), part_end(part_entry(h, i))});
	return list;
}

static bool all_zero(const unsigned char *p, size_t n)
{
	return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

std::vector<Problem> find_problems(const ImageHeader &h, uint64_t length)
{
	std::vector<Problem> found;
	unsigned count = walk_count(h);

	if (part_count(h) > max_parts)
		found.push_back(
		    {"truncated_table", {}, header_end, uint64_t(part_count(h) - max_parts) * 16});
	for (unsigned i = 0; i < count; i++) {
		PartEntry e = part_entry(h, i);
		auto [at, n] = shared(part_at(e), part_end(e), header_start, header_end);
		if (n)
			found.push_back({"header", {i}, at, n});
		if (size(e) && length != UINT64_MAX && part_end(e) > length) {
			uint64_t from = std::max(part_at(e), length);
			found.push_back({"past_end", {i}, from, part_end(e) - from});
		}
	}
	// Entries past the count are stale or hidden where they hold anything.
	for (unsigned i = count; i < max_parts; i++) {
		PartEntry e = part_entry(h, i);
		if (!all_zero(e.at, 16))
			found.push_back({"hidden_entry", {i}, part_at(e), size(e)});
	}
	auto span = spans(h);
	for (unsigned i = 0; i < count; i++)
		for (unsigned j = i + 1; j < count; j++) {
			auto [at, n] =
			    shared(span[i].first, span[i].second, span[j].first, span[j].second);
			if (n)
				found.push_back({"overlap", {i, j}, at, n});
		}
	return found;
}

void print_problems(FILE *err, const std::vector<Problem> &problems)
{
	for (const Problem &p : problems) {
		auto n = static_cast<unsigned long long>(p.size);
		auto at = static_cast<unsigned long long>(p.offset);
		std::string kind = p.kind;
		if (kind == "overlap")
			fprintf(err,
			        "WARNING: Parts %u and %u overlap: %llu bytes from byte %llu\n",
			        p.parts[0], p.parts[1], n, at);
		else if (kind == "header")
			fprintf(
			    err,
			    "WARNING: Part %u covers the header block: %llu bytes from byte %llu\n",
			    p.parts[0], n, at);
		else if (kind == "past_end")
			fprintf(err,
			        "WARNING: Part %u runs past the end of the image: %llu bytes from "
			        "byte %llu\n",
			        p.parts[0], n, at);
		else if (kind == "hidden_entry")
			fprintf(err,
			        "WARNING: Entry %u past the part count is not empty: %llu bytes "
			        "from byte %llu\n",
			        p.parts[0], n, at);
	}
}

// Stretches meet where a part, the header block or the image begins or ends.
std::vector<Stretch> map_image(const ImageHeader &h, uint64_t length, bool from_header)
{
	std::vector<uint64_t> cuts = {0, header_start, header_end};
	auto span = spans(h);
	unsigned count = unsigned(span.size());

	if (length != UINT64_MAX)
		cuts.push_back(length);
	for (auto [at, end] : span)
		if (end > at)
			cuts.push_back(at), cuts.push_back(end);
	std::sort(cuts.begin(), cuts.end());
	cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
	std::vector<Stretch> map;
	for (size_t k = 0; k + 1 < cuts.size(); k++) {
		uint64_t a = cuts[k], b = cuts[k + 1];
		Stretch s = {"unused", {}, a, b - a};
		for (unsigned i = 0; i < count; i++)
			if (span[i].second > span[i].first && span[i].first <= a &&
			    span[i].second >= b)
				s.parts.push_back(i);
		bool header = a >= header_start && b <= header_end;
		bool past = length != UINT64_MAX && a >= length;
		if (past && s.parts.empty())
			continue; // beyond the image and no part's: nothing lies there
		if (from_header && b <= header_start)
			continue; // a stream that began at the header block never had it
		if (past)
			s.kind = "past_end";
		else if (s.parts.size() + header > 1)
			s.kind = "overlap";
		else if (header)
			s.kind = "header";
		else if (!s.parts.empty())
			s.kind = "part";
		else if (b <= header_start)
			s.kind = "before_header";
		// The header block keeps stretches of its own, whatever covers it.
		const Stretch &last = map.empty() ? s : map.back();
		bool same_side =
		    (last.offset >= header_start && last.offset < header_end) == header;
		if (!map.empty() && last.kind == s.kind && last.parts == s.parts && same_side)
			map.back().size += s.size;
		else
			map.push_back(std::move(s));
	}
	return map;
}

// Sizes as people read them: 512 B, 7.0 KiB, 1.5 GiB; in whole numbers,
// which a map of 62 rows prints faster than floating point.
std::string human_size(uint64_t n)
{
	static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	int u = 0;
	while (u < 4 && n >> (10 * (u + 1)) > 0)
		u++;
	char buf[32];
	if (u == 0) {
		snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
		return buf;
	}
	uint64_t unit = uint64_t(1) << (10 * u), tenths = (n * 10 + unit / 2) / unit;
	snprintf(buf, sizeof buf, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
	         static_cast<unsigned long long>(tenths % 10), units[u]);
	return buf;
}

static json parts_json(const std::vector<unsigned> &parts)
{
	json list = json::array();
	for (unsigned i : parts)
		list.push_back(i);
	return list;
}

void print_json_problems(FILE *out, const std::vector<Problem> &problems)
{
	json list = json::array();
	for (const Problem &p : problems) {
		json j = {{"kind", p.kind}};
		j[std::string(p.kind) == "hidden_entry" ? "entries" : "parts"] =
		    parts_json(p.parts);
		j["offset"] = p.offset;
		j["size"] = p.size;
		list.push_back(std::move(j));
	}
	fprintf(out, ",\n \"problems\":%s", list.dump().c_str());
}

void print_json_map(FILE *out, const std::vector<Stretch> &map)
{
	json list = json::array();
	for (const Stretch &s : map)
		list.push_back({{"offset", s.offset},
		                {"size", s.size},
		                {"kind", s.kind},
		                {"parts", parts_json(s.parts)}});
	fprintf(out, ",\n \"layout\":%s", list.dump().c_str());
}
