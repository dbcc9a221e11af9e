// The pass over the image: which parts are taken in which order, on which
// thread, and when their listings come out.
#include "pass.hpp"

#include "decode.hpp"
#include "digest.hpp"
#include "interrupt.hpp"
#include "part_save.hpp"
#include "progress.hpp"
#include "sandbox.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

static const char msg_unkept[] = "ERROR: Too many partitions to name from a stream\n";

// A file is named where the part lies, from the bytes the image has of it.
static std::optional<Content> name_in_place(Namer &namer, const ImageHeader &h, unsigned i,
                                            const ImageInput &in, int fd)
{
	PartEntry e = part_entry(h, i);
	uint64_t at = part_at(e), have = input_size(in);
	Content c;

	if (size(e) > 0 && at >= have)
		return std::nullopt;
	uint64_t len = size(e) == 0 ? 0 : std::min<uint64_t>(size(e), have - at);
	if (int err = errno_of(
	        [&] { return name_range(namer, fd < 0 ? fileno(in.stream) : fd, at, len, c); })) {
		say_error(err);
		return std::nullopt;
	}
	return c;
}

// What reads a part's bytes for its findings: its digests and,
// from a stream, the keeper for naming, both shown the bytes by tap.
struct Reading {
	DigestPtr digest;
	KeptPtr kept;
	Tap tap;
};

static void begin_reading(const ImageHeader &h, unsigned i, const ImageInput &in,
                          const PassSettings &s, Reading &r)
{
	bool keep = s.namer && in.reach != Reach::by_offset;
	if (int err = errno_of([&] {
		    std::string why;
		    if (s.hash && !(r.digest = digest_open(why)) && !why.empty())
			    say((why + "\n").c_str());
		    if (keep && !(r.kept = keep_open(*s.namer, size(part_entry(h, i)))))
			    return errno;
		    return 0;
	    }))
		say_error(err);
	r.tap = {[&r](const unsigned char *p, size_t n) {
		if (r.digest)
			digest_add(*r.digest, p, n);
		if (r.kept)
			keep_take(*r.kept, p, n);
	}};
}

// The findings of a part whose reading ended with err, after a save that
// failed or not. A digest is had only of a part read whole and saved where
// asked; a part cut by the end of the image is named from what came.
static void end_reading(const ImageInput &in, const PassSettings &s, Reading &r, int err,
                        bool failed, Findings &f)
{
	f.whole = err == 0 && !failed;
	if (r.digest && f.whole)
		f.digests = digest_hex(*r.digest);
	bool cut = err == copy_short || err == decode_broken;
	if (r.kept && (err == 0 || (cut && r.tap.shown > 0))) {
		Content c;
		if (int e = errno_of([&] { return name_kept(*r.kept, c); }))
			say_error(e);
		else
			f.content = std::move(c);
		if (kept_dropped(*r.kept))
			say(msg_unkept);
	}
	// A save that failed has told of its part; a part out of reach only
	// goes unnamed, but a digest asked of it is missed.
	if (err && !failed && (s.hash || (err != ESPIPE && err != copy_short)))
		report_part_error(in, err);
}

// The bytes of a part, read once before its listing: saved as they go where
// asked, and read for its findings. A save that stops early, or none, leaves
// the rest to be read on.
static int read_through(const ImageHeader &h, unsigned i, ImageInput &in, const PassSettings &s,
                        Findings &f)
{
	Reading r;
	begin_reading(h, i, in, s, r);
	bool failed = s.save && save_part(h, int(i), s.pattern.c_str(), in, &r.tap) != 0;
	int err = errno_of([&] { return pass_part(h, int(i), in, r.tap); });
	end_reading(in, s, r, err, failed, f);
	return err;
}

static bool overwritten(const PassSettings &s, unsigned i)
{
	return s.save && i < s.overwritten.size() && s.overwritten[i];
}

// A part found unsound after it was read: no digest, no name, its file
// emptied.
static void unsound(unsigned i, const ImageInput &in, const PassSettings &s, Findings &f)
{
	f = {};
	if (s.save && !overwritten(s, i))
		empty_saved(int(i), s.pattern.c_str(), in);
}

// A part in hand when the sandbox refused a call fails, whatever the call
// was for, and the call is told.
static void fail_refused(unsigned i, const ImageInput &in, const PassSettings &s, Findings &f)
{
	unsound(i, in, s, f);
	std::string news = sandbox_news();
	if (!news.empty())
		say(news.c_str());
}

// Lists and saves part i. Where held is given, the listing waits there
// instead.
static void take_part(const ImageHeader &h, unsigned i, ImageInput &in, const PassSettings &all,
                      std::vector<Held> *held, const ListPart &list)
{
	// A part whose file a later one takes is read, and told where its
	// save would fail, but not saved.
	bool over = overwritten(all, i);
	PassSettings unsaved;
	if (over)
		unsaved = all, unsaved.save = false;
	const PassSettings &s = over ? unsaved : all;
	bool stream = in.reach != Reach::by_offset;
	bool to_stdout = s.save && expand_name(s.pattern.c_str(), int(i)) == "-";
	unsigned refused = sandbox_refusals();
	Findings f;
	if (s.namer && !stream)
		f.content = name_in_place(*s.namer, h, i, in, s.image_fd);
	// Part bytes that follow their listing on standard output cannot be
	// read before it: such a part gets no digest, and from a stream it is
	// not named.
	bool through = (s.hash || (s.namer && stream)) && !to_stdout;
	int err = 0;
	if (through)
		err = read_through(h, i, in, s, f);
	else if (!held)
		list(i, f);
	if (!through && s.save)
		f.whole = save_part(h, int(i), s.pattern.c_str(), in) == 0;
	if (!through && over) {
		Tap none = {[](const unsigned char *, size_t) {}};
		err = errno_of([&] { return pass_part(h, int(i), in, none); });
		f.whole = err == 0;
	}
	if (over && err && (!through || !(s.hash || (err != ESPIPE && err != copy_short))))
		report_part_error(in, err); // what its reading did not tell
	if (sandbox_refusals() != refused)
		fail_refused(i, in, s, f);
	if (held)
		held->push_back({i, std::move(f), through || all.save, {}});
	else if (through)
		list(i, f);
}

// Parts of a stream that overlap, read in one pass: each gets its bytes,
// saved and read for its findings, its messages held with it.
static void take_group(const ImageHeader &h, const std::vector<unsigned> &group, ImageInput &in,
                       const PassSettings &s, std::vector<Held> &held)
{
	bool reads = s.hash || s.namer;
	size_t first = held.size();
	std::vector<std::unique_ptr<Reading>> r;
	std::vector<Tap *> taps;
	std::vector<std::string *> said;

	unsigned refused = sandbox_refusals();
	for (unsigned i : group)
		held.push_back({i, {}, true, {}});
	for (size_t k = 0; k < group.size(); k++) {
		said.push_back(&held[first + k].said);
		r.push_back(std::make_unique<Reading>());
		hold_messages(said[k]);
		if (reads)
			begin_reading(h, group[k], in, s, *r[k]);
		taps.push_back(reads ? &r[k]->tap : nullptr);
	}
	std::vector<SharedSave> saving;
	for (unsigned i : group)
		saving.push_back(!s.save             ? SharedSave::no
		                 : overwritten(s, i) ? SharedSave::tell_only
		                                     : SharedSave::yes);
	std::vector<Shared> done = save_shared(h, group, s.pattern.c_str(), in, taps, saving, said);
	for (size_t k = 0; k < group.size(); k++) {
		hold_messages(said[k]);
		if (reads)
			end_reading(in, s, *r[k], done[k].err, done[k].failed, held[first + k].f);
		else
			held[first + k].f.whole = done[k].err == 0 && !done[k].failed;
		if (sandbox_refusals() != refused)
			fail_refused(group[k], in, s, held[first + k].f);
	}
	hold_messages(nullptr);
}

// How many parts from order[k] on lie in one stretch of a stream, each
// starting before the others end: 1 where they do not overlap, and always
// from a file, read where each part lies.
static size_t overlapping(const ImageHeader &h, const ImageInput &in,
                          const std::vector<unsigned> &order, size_t k)
{
	// A part the stream has passed already is had as before, or not at all.
	if (in.reach != Reach::forward || part_at(part_entry(h, order[k])) < in.pos)
		return 1;
	uint64_t end = 0;
	size_t n = 0;
	for (; k + n < order.size(); n++) {
		PartEntry e = part_entry(h, order[k + n]);
		if (n > 0 && part_at(e) >= end)
			break;
		end = std::max(end, part_end(e));
	}
	return n;
}

// The order the walk takes the selected parts in: the table's, but for a
// stream that lists them out of byte order. That is read once, forward, in
// byte order, so that no part's bytes go by unread, and its listings and
// messages held, to come out in table order.
static std::vector<unsigned> walk_order(const ImageHeader &h, const ImageInput &in, int part)
{
	std::vector<unsigned> order;
	for (unsigned i = 0; i < walk_count(h); i++)
		if (selected(part, i))
			order.push_back(i);
	if (in.reach == Reach::forward)
		std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
			return start(part_entry(h, a)) < start(part_entry(h, b));
		});
	return order;
}

// Before a part's bytes go to standard output, after its listing, the
// listings before it in the table come out: those held, and those of parts
// not yet reached, which are listed as they stand (listed marks them).
static void list_before(unsigned i, std::vector<Held> &held, std::vector<bool> &listed,
                        const PassSettings &s, const ListPart &list)
{
	std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.i < b.i; });
	auto done = held.begin();
	for (unsigned j = 0; j < i; j++) {
		if (!selected(s.part, j) || listed[j])
			continue;
		if (done != held.end() && done->i == j) {
			if (!done->said.empty())
				say(done->said.c_str());
			list(j, done->f);
			++done;
		} else {
			list(j, Findings{});
		}
		listed[j] = true;
	}
	held.erase(held.begin(), done);
}

// A part listed before it was reached is saved as it comes; a digest its
// listing went without is told missed, as for a part a pipe has passed.
static void take_listed(const ImageHeader &h, unsigned i, ImageInput &in, const PassSettings &s)
{
	PassSettings bare = s;
	bare.hash = false, bare.namer = nullptr;
	take_part(h, i, in, bare, nullptr, [](unsigned, const Findings &) {});
	if (s.hash)
		report_part_error(in, ESPIPE);
}

// Lists and saves each selected part. Where held is given, listings wait
// there; in_order (a stream out of table order with parts on standard
// output) lists each part on standard output in its place in the table.
static void walk(const ImageHeader &h, ImageInput &in, const PassSettings &s,
                 const std::vector<unsigned> &order, std::vector<Held> *held, const ListPart &list,
                 bool in_order = false)
{
	unsigned nth = 0;
	std::vector<bool> listed(walk_count(h));

	for (size_t k = 0; k < order.size(); k++) {
		unsigned i = order[k];
		size_t n = held && !in_order && (s.save || s.hash || s.namer)
		               ? overlapping(h, in, order, k)
		               : 1;
		if (n > 1) {
			std::vector<unsigned> group(order.begin() + long(k),
			                            order.begin() + long(k + n));
			progress_part(int(i), nth += unsigned(n));
			if (int err = errno_of([&] {
				    take_group(h, group, in, s, *held);
				    return 0;
			    }))
				say_error(err);
			k += n - 1;
			continue;
		}
		progress_part(int(i), ++nth);
		std::string said;
		size_t before = held ? held->size() : 0;
		if (held)
			hold_messages(&said);
		// What the part's own steps could not catch ends the part only.
		bool to_stdout = in_order && expand_name(s.pattern.c_str(), int(i)) == "-";
		if (to_stdout)
			list_before(i, *held, listed, s, list), listed[i] = true;
		if (int err = errno_of([&] {
			    if (in_order && listed[i] && !to_stdout)
				    take_listed(h, i, in, s);
			    else
				    take_part(h, i, in, s, to_stdout ? nullptr : held, list);
			    return 0;
		    }))
			say_error(err);
		hold_messages(nullptr);
		if (held && held->size() > before)
			held->back().said = std::move(said);
		else if (!said.empty()) // a part that could not even be held
			say(said.c_str());
	}
	if (held)
		std::sort(held->begin(), held->end(),
		          [](const Held &a, const Held &b) { return a.i < b.i; });
}

// The parts of a file taken by workers, when they may be: up to s.jobs
// parts at once where there is work for more than one, no part goes to
// standard output and no two to one file (which holds the later part).
static unsigned worker_count(const ImageInput &in, const PassSettings &s,
                             const std::vector<unsigned> &order)
{
	if (in.reach != Reach::by_offset || in.decoder || s.jobs < 2 || order.size() < 2 ||
	    !(s.save || s.hash || s.namer))
		return 1;
	std::vector<std::string> names;
	for (unsigned i : order)
		if (s.save)
			names.push_back(expand_name(s.pattern.c_str(), int(i)));
	std::sort(names.begin(), names.end());
	if (std::adjacent_find(names.begin(), names.end()) != names.end() ||
	    std::binary_search(names.begin(), names.end(), "-"))
		return 1;
	size_t n = std::min<size_t>(s.jobs, order.size());
	if (s.namer)
		n = std::min({n, s.namers.size(), s.image_fds.size()});
	return unsigned(n);
}

// What workers share: the parts, largest first, and each one's outcome as
// it is done, by its place in the table's order.
struct Work {
	const ImageHeader &h;
	ImageInput &in;
	const PassSettings &s;
	const std::vector<unsigned> &order;
	std::vector<size_t> queue;
	std::vector<std::optional<Held>> done;
	size_t next = 0;
	std::mutex lock;
	std::condition_variable changed;
};

// A worker takes parts until none is left, or the run is interrupted; each
// part's whole work, its messages held with it.
static void work_on(Work &w, unsigned worker)
{
	PassSettings s = w.s;
	if (s.namer)
		s.namer = s.namers[worker], s.image_fd = s.image_fds[worker];
	std::atomic<unsigned> refused{0};
	sandbox_charge(&refused);
	for (;;) {
		std::unique_lock<std::mutex> l(w.lock);
		if (w.next == w.queue.size() || interrupt_pending())
			return sandbox_charge(nullptr);
		size_t k = w.queue[w.next++];
		unsigned nth = unsigned(w.next);
		l.unlock();
		unsigned i = w.order[k];
		progress_part(int(i), nth);
		std::vector<Held> one;
		std::string said;
		hold_messages(&said);
		if (int err = errno_of([&] {
			    take_part(w.h, i, w.in, s, &one, [](unsigned, const Findings &) {});
			    return 0;
		    }))
			say_error(err);
		hold_messages(nullptr);
		// A part that could not even be held is told, not listed.
		Held result = one.empty() ? Held{UINT_MAX, {}, false, {}} : std::move(one.back());
		result.said = std::move(said);
		l.lock();
		w.done[k] = std::move(result);
		w.changed.notify_all();
	}
}

// Parts of a file worked on by n workers at once. Listings come out in
// table order as each part and those before it are done, or wait in held
// where given. An interrupt stops the workers at their next step, their
// files emptied, before it ends the run.
static void work_at_once(const ImageHeader &h, ImageInput &in, const PassSettings &s,
                         const std::vector<unsigned> &order, unsigned n, std::vector<Held> *held,
                         const ListPart &list)
{
	Work w{h, in, s, order, {}, std::vector<std::optional<Held>>(order.size()), 0, {}, {}};
	for (size_t k = 0; k < order.size(); k++)
		w.queue.push_back(k);
	std::stable_sort(w.queue.begin(), w.queue.end(), [&](size_t a, size_t b) {
		return size(part_entry(h, order[a])) > size(part_entry(h, order[b]));
	});
	interrupts_defer(true);
	std::vector<std::thread> workers;
	for (unsigned k = 0; k < n; k++) {
		try {
			workers.push_back(quiet_thread([&w, k] { work_on(w, k); }));
		} catch (const std::system_error &) {
			break;
		}
	}
	if (workers.empty()) // no thread to be had: the work is done here
		work_on(w, 0);
	std::unique_lock<std::mutex> l(w.lock);
	for (size_t k = 0; k < order.size() && !interrupt_pending(); k++) {
		// Woken by a part done; an interrupt is seen within a tick.
		while (!w.done[k] && !interrupt_pending())
			w.changed.wait_for(l, std::chrono::milliseconds(20));
		// A part the interrupt stopped is not told: the run ends.
		if (!w.done[k] || interrupt_pending())
			break;
		Held p = std::move(*w.done[k]);
		l.unlock();
		if (p.i == UINT_MAX)
			say(p.said.c_str());
		else if (held)
			held->push_back(std::move(p));
		else {
			if (!p.said.empty())
				say(p.said.c_str());
			list(p.i, p.f);
		}
		l.lock();
	}
	l.unlock();
	for (std::thread &t : workers)
		t.join();
	interrupts_defer(false);
}

// The parts whose file a part later in the table is saved to as well, for
// a stream (a file is read in table order already); never standard output,
// where every part goes one after another.
static std::vector<bool> overwritten_parts(const ImageHeader &h, const ImageInput &in,
                                           const PassSettings &s)
{
	std::vector<bool> over(walk_count(h));
	std::map<std::string, unsigned> last;
	for (unsigned i = 0; s.save && in.reach != Reach::by_offset && i < walk_count(h); i++) {
		std::string name = expand_name(s.pattern.c_str(), int(i));
		if (!selected(s.part, i) || name == "-")
			continue;
		auto [it, fresh] = last.try_emplace(name, i);
		if (!fresh)
			over[it->second] = true, it->second = i;
	}
	return over;
}

unsigned check_held(const ImageHeader &h, ImageInput &in, const PassSettings &all,
                    std::vector<Held> &held, uint64_t sound, const std::string &why)
{
	PassSettings s = all;
	s.overwritten = overwritten_parts(h, in, all);
	unsigned failed = 0;
	for (Held &p : held) {
		PartEntry e = part_entry(h, p.i);
		if (p.read && size(e) > 0 && part_end(e) > sound) {
			unsound(p.i, in, s, p.f);
			p.said += printable(why) + "\n";
			failed++;
		}
	}
	return failed;
}

std::vector<Held> pass_over(const ImageHeader &h, ImageInput &in, const PassSettings &all,
                            bool hold, const ListPart &list)
{
	PassSettings s = all;
	s.overwritten = overwritten_parts(h, in, all);
	std::vector<Held> held;
	bool to_stdout = s.save && names_stdout(s.pattern.c_str(), s.part);
	std::vector<unsigned> order = walk_order(h, in, s.part);
	bool plain = std::is_sorted(order.begin(), order.end());
	for (size_t k = 0; plain && k < order.size(); k++)
		plain = overlapping(h, in, order, k) == 1;
	// Parts on standard output follow their listings, and cannot wait: from
	// a stream out of table order where part 0 goes there and the others to
	// files, the listings before its own come first. (Every part on standard
	// output comes in byte order, each listing before its bytes.)
	bool to_files = false;
	for (unsigned i : order)
		to_files |= expand_name(s.pattern.c_str(), int(i)) != "-";
	bool in_order = to_stdout && to_files && !std::is_sorted(order.begin(), order.end());
	std::vector<Held> *holding = hold || in_order || (!plain && !to_stdout) ? &held : nullptr;
	if (unsigned n = worker_count(in, s, order); n > 1)
		work_at_once(h, in, s, order, n, holding, list);
	else
		walk(h, in, s, order, holding, list, in_order);
	return held;
}

uint64_t pass_bytes(const ImageHeader &h, const ImageInput &in, int part, unsigned &count)
{
	std::vector<unsigned> order = walk_order(h, in, part);
	uint64_t total = 0, end = 0;

	// A stream's order is byte order: a part counts what lies past the
	// parts before it.
	for (unsigned i : order) {
		PartEntry e = part_entry(h, i);
		uint64_t from = part_at(e), to = part_end(e);
		if (in.reach == Reach::forward)
			from = std::max(from, end), end = std::max(end, to);
		total += to > from ? to - from : 0;
	}
	count = unsigned(order.size());
	return total;
}
