// The pass over the image: one sweep that gives each selected part every
// byte it covers. Its contract:
// - Before the first byte, plan() decides for every part what its bytes
//   are for (its destination, named once; its digests; its namer), which
//   parts share a file, and which parts workers may take.
// - A file is read where each part lies: by up to --jobs workers, the parts
//   that share a file taken by one worker, one after another in table order.
// - A stream is read once, forward: each stretch goes at once to every part
//   that covers it, the first 8 KiB from what the header's read kept. Of
//   parts that share a file, the last in the table writes it; the others
//   are read and told as if they had been saved, as a file's run leaves it.
// - Listings come in table order, each followed by its part's messages; a
//   part on standard output is listed before its bytes, the parts after it
//   in the table once its bytes are out.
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

// The pass's records are its own, whatever other files call theirs.
namespace {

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

// A part found unsound after it was read: no digest, no name, and the file
// its bytes stay in emptied.
static void unsound(const ImageInput &in, Held &p)
{
	p.f = {};
	if (!p.saved_to.empty())
		empty_saved(p.saved_to, in);
}

// A part in hand when the sandbox refused a call fails, whatever the call
// was for, and the call is told.
static void fail_refused(const ImageInput &in, Held &p)
{
	unsound(in, p);
	std::string news = sandbox_news();
	if (!news.empty())
		say(news.c_str());
}

// One selected part, as the plan has it.
struct Planned {
	unsigned i = 0;
	uint64_t at = 0, end = 0;
	std::string name;       // its destination; empty where it is not saved
	bool to_stdout = false; // name is "-"
	bool gone = false;      // name is a symlink to nothing, never written through
	int file = -1;          // the file it is saved to, in Plan::files
	bool writes = false;    // its bytes stay there: the last of the file's parts
	bool reads = false;     // its listing needs its bytes: digests, or a stream's namer
	bool takes = false;     // its bytes are wanted at all
};

struct Plan {
	std::vector<Planned> parts;             // the selected parts, in table order
	std::vector<std::vector<size_t>> files; // each file's parts, in table order
	std::vector<std::vector<size_t>> units; // what one worker takes whole, largest first
	unsigned workers = 1;
	bool hold = false;
};

// Which worker may take what: every part of a file that saves to one file
// (whatever its names) is one unit, taken by one worker in table order.
// Workers only where the parts of a file read in place are saved, hashed
// or named, none goes to standard output, and there is work for two.
static void plan_workers(const ImageInput &in, const PassSettings &s, Plan &plan)
{
	std::vector<bool> in_unit(plan.parts.size());
	for (const std::vector<size_t> &f : plan.files) {
		plan.units.push_back(f);
		for (size_t k : f)
			in_unit[k] = true;
	}
	bool to_stdout = false;
	for (size_t k = 0; k < plan.parts.size(); k++) {
		to_stdout |= plan.parts[k].to_stdout;
		if (!in_unit[k])
			plan.units.push_back({k});
	}
	auto bytes = [&](const std::vector<size_t> &u) {
		uint64_t n = 0;
		for (size_t k : u)
			n += plan.parts[k].end - plan.parts[k].at;
		return n;
	};
	std::stable_sort(plan.units.begin(), plan.units.end(),
	                 [&](const auto &a, const auto &b) { return bytes(a) > bytes(b); });
	if (in.reach != Reach::by_offset || in.decoder || s.jobs < 2 || plan.units.size() < 2 ||
	    to_stdout || !(s.save || s.hash || s.namer))
		return;
	size_t n = std::min<size_t>(s.jobs, plan.units.size());
	if (s.namer)
		n = std::min({n, s.namers.size(), s.image_fds.size()});
	plan.workers = unsigned(std::max<size_t>(n, 1));
}

// Decides, before the first byte, what each selected part's bytes are for.
static Plan plan(const ImageHeader &h, const ImageInput &in, const PassSettings &s, bool hold)
{
	Plan plan;
	std::map<std::string, size_t> files;
	bool stream = in.reach != Reach::by_offset;

	plan.hold = hold;
	for (unsigned i = 0; i < walk_count(h); i++) {
		if (!selected(s.part, i))
			continue;
		PartEntry e = part_entry(h, i);
		Planned p;
		p.i = i, p.at = part_at(e), p.end = part_end(e);
		p.name = s.save ? expand_name(s.pattern.c_str(), int(i)) : "";
		p.to_stdout = p.name == "-";
		// Bytes that follow their listing on standard output cannot be read
		// before it: such a part gets no digest, and from a stream no name.
		p.reads = !p.to_stdout && (s.hash || (s.namer && stream));
		p.takes = s.save || p.reads;
		// Standard output too is the file it is: one of the names of a file.
		auto known = s.keys.find(p.name);
		std::string key = !s.save                 ? ""
		                  : known != s.keys.end() ? known->second
		                                          : destination_key(p.name);
		p.gone = s.save && key.empty();
		if (s.save && !p.gone) {
			auto [it, fresh] = files.try_emplace(key, plan.files.size());
			if (fresh)
				plan.files.emplace_back();
			p.file = int(it->second);
			plan.files[it->second].push_back(plan.parts.size());
		}
		plan.parts.push_back(p);
	}
	for (const std::vector<size_t> &f : plan.files)
		plan.parts[f.back()].writes = true;
	plan_workers(in, s, plan);
	return plan;
}

// Listings in table order, as parts are done: each listing, then its
// part's messages; or, where the plan holds them, kept to be returned. A
// part may be listed before its bytes come (listed_first): its messages
// then follow when it is done.
struct Lister {
	const Plan &plan;
	const ListPart &list;
	std::vector<std::optional<Held>> done;
	std::vector<bool> listed;
	size_t next = 0;
	std::vector<Held> held;
};

static void list_ready(Lister &l)
{
	for (; l.next < l.done.size() && l.done[l.next]; l.next++) {
		Held &p = *l.done[l.next];
		if (l.plan.hold) {
			l.held.push_back(std::move(p));
			continue;
		}
		// Memory a listing cannot have fails the listing, not the run.
		if (int err = errno_of([&] {
			    if (!l.listed[l.next])
				    l.list(p.i, p.f);
			    return 0;
		    }))
			say_error(err);
		if (!p.said.empty())
			say(p.said.c_str());
	}
}

// Part k is listed now, before its bytes, where every part before it is.
static void list_first(Lister &l, size_t k, const Findings &f)
{
	if (l.plan.hold || l.next != k)
		return;
	if (int err = errno_of([&] {
		    l.list(l.plan.parts[k].i, f);
		    return 0;
	    }))
		say_error(err);
	l.listed[k] = true;
}

static void part_done(Lister &l, size_t k, Held p)
{
	l.done[k] = std::move(p);
	list_ready(l);
}

// What a part of a file gets from the pass: named where it lies (by namer,
// from image_fd: a worker's own), listed first where its listing needs none
// of its bytes and list is given, then saved and hashed, its messages held
// with it.
static Held take_in_place(const ImageHeader &h, ImageInput &in, const PassSettings &s,
                          const Planned &p, Namer *namer, int image_fd,
                          const std::function<void(const Findings &)> &list)
{
	Held r = {p.i, {}, p.takes, {}, {}};
	unsigned refused = sandbox_refusals();
	hold_messages(&r.said);
	if (int err = errno_of([&] {
		    if (!p.to_stdout)
			    r.saved_to = p.name;
		    if (namer)
			    r.f.content = name_in_place(*namer, h, p.i, in, image_fd);
		    if (list && !p.reads)
			    list(r.f);
		    Reading reading;
		    if (p.reads)
			    begin_reading(h, p.i, in, s, reading);
		    Tap *tap = p.reads ? &reading.tap : nullptr;
		    if (p.gone)
			    report_part_error(in, ENOENT);
		    bool failed =
		        p.gone || (!p.name.empty() && save_part(h, int(p.i), p.name, in, tap) != 0);
		    int e = p.reads && !failed
		                ? errno_of([&] { return show_part(h, int(p.i), in, reading.tap); })
		                : 0;
		    if (p.reads)
			    end_reading(in, s, reading, e, failed, r.f);
		    else
			    r.f.whole = !p.name.empty() && !failed;
		    return 0;
	    }))
		say_error(err); // what the part's own steps could not catch ends the part only
	if (sandbox_refusals() != refused)
		fail_refused(in, r);
	hold_messages(nullptr);
	return r;
}

// The parts of a file, one after another on this thread, in table order.
static void take_file(const ImageHeader &h, ImageInput &in, const PassSettings &s, Lister &l)
{
	for (size_t k = 0; k < l.plan.parts.size(); k++) {
		progress_part(int(l.plan.parts[k].i), unsigned(k + 1));
		Held r = take_in_place(h, in, s, l.plan.parts[k], s.namer, s.image_fd,
		                       [&](const Findings &f) { list_first(l, k, f); });
		part_done(l, k, std::move(r));
	}
}

// What workers share: the units, and each part's outcome as it is done.
struct Work {
	const ImageHeader &h;
	ImageInput &in;
	const PassSettings &s;
	const Plan &plan;
	std::vector<std::optional<Held>> done;
	size_t next = 0;
	unsigned nth = 0;
	std::mutex lock;
	std::condition_variable changed;
};

// A worker takes units until none is left, or the run is interrupted.
static void work_on(Work &w, unsigned worker)
{
	// Nothing here may need memory: a worker's failure is a part's.
	Namer *namer = w.s.namer ? w.s.namers[worker] : nullptr;
	int image_fd = w.s.namer ? w.s.image_fds[worker] : -1;
	std::atomic<unsigned> refused{0};
	sandbox_charge(&refused);
	std::unique_lock<std::mutex> l(w.lock);
	while (w.next < w.plan.units.size()) {
		const std::vector<size_t> &unit = w.plan.units[w.next++];
		for (size_t k : unit) {
			if (interrupt_pending())
				return sandbox_charge(nullptr);
			unsigned nth = ++w.nth;
			l.unlock();
			progress_part(int(w.plan.parts[k].i), nth);
			Held r = take_in_place(w.h, w.in, w.s, w.plan.parts[k], namer, image_fd,
			                       nullptr);
			l.lock();
			w.done[k] = std::move(r);
			w.changed.notify_all();
		}
	}
	sandbox_charge(nullptr);
}

// The parts of a file taken by the plan's workers; the listings come out
// here, in table order, as each part and those before it are done. An
// interrupt stops the workers at their next step, their files emptied,
// before it ends the run.
static void take_at_once(const ImageHeader &h, ImageInput &in, const PassSettings &s, Lister &l)
{
	Work w{h, in, s,  l.plan, std::vector<std::optional<Held>>(l.plan.parts.size()),
	       0, 0,  {}, {}};
	interrupts_defer(true);
	std::vector<std::thread> workers;
	for (unsigned k = 0; k < l.plan.workers; k++) {
		if (errno_of([&] {
			    workers.push_back(quiet_thread([&w, k] { work_on(w, k); }));
			    return 0;
		    }))
			break;
	}
	if (workers.empty()) // no thread to be had: the work is done here
		work_on(w, 0);
	std::unique_lock<std::mutex> lock(w.lock);
	for (size_t k = 0; k < l.plan.parts.size() && !interrupt_pending(); k++) {
		// Woken by a part done; an interrupt is seen within a tick.
		while (!w.done[k] && !interrupt_pending())
			w.changed.wait_for(lock, std::chrono::milliseconds(20));
		// A part the interrupt stopped is not told: the run ends.
		if (!w.done[k] || interrupt_pending())
			break;
		Held p = std::move(*w.done[k]);
		lock.unlock();
		part_done(l, k, std::move(p));
		lock.lock();
	}
	lock.unlock();
	for (std::thread &t : workers)
		t.join();
	interrupts_defer(false);
}

// A part as the sweep takes it.
struct Taking {
	Reading reading;
	Share share;
	Held r;
	bool failed = false; // its save failed, and was told
	unsigned refused = 0;
};

// A file parts are saved to, opened once, when the first of them comes.
struct Opened {
	bool tried = false, ok = false;
	Destination d{{-1, 0, no_holes, 4096, 0}, false};
	std::string said; // why it could not be opened
};

struct Sweep {
	const ImageHeader &h;
	ImageInput &in;
	const PassSettings &s;
	const Plan &plan;
	Lister &l;
	std::vector<Taking> t;
	std::vector<Opened> files;
	std::vector<size_t> active;
	uint64_t at = 0; // the image's byte the sweep has come to
	int stop = 0;    // why no byte comes after at, once none does
	unsigned nth = 0;
};

// The file part p is saved to, opened once, by the name of the part that
// writes it, when the first of its parts comes. Null where it cannot be.
static Destination *destination_of(Sweep &w, const Planned &p, Opened &own)
{
	Opened &o = p.file >= 0 ? w.files[size_t(p.file)] : own;
	if (!o.tried) {
		o.tried = true;
		hold_messages(&o.said);
		if (p.gone)
			report_part_error(w.in, ENOENT);
		else
			o.ok =
			    open_destination(w.plan.parts[w.plan.files[size_t(p.file)].back()].name,
			                     w.in, o.d) == 0;
		hold_messages(nullptr);
	}
	return o.ok ? &o.d : nullptr;
}

// Part k comes into the sweep: its file opened (where it is the first of
// its file's parts to come), its reading begun, and its share of the bytes
// to come set.
static void begin_part(Sweep &w, size_t k, Opened &own)
{
	const Planned &p = w.plan.parts[k];
	Taking &x = w.t[k];
	progress_part(int(p.i), ++w.nth);
	x.refused = sandbox_refusals();
	x.r = {p.i, {}, true, {}, {}};
	if (p.to_stdout)
		list_first(w.l, k, {});
	Destination *d = p.name.empty() ? nullptr : destination_of(w, p, own);
	hold_messages(&x.r.said);
	if (int err = errno_of([&] {
		    if (p.writes && !p.to_stdout)
			    x.r.saved_to = p.name;
		    if (p.reads)
			    begin_reading(w.h, p.i, w.in, w.s, x.reading);
		    return 0;
	    }))
		say_error(err);
	x.share = {
	    p.at, p.end, d && p.writes ? &d->sink : nullptr, p.reads ? &x.reading.tap : nullptr,
	    0,    {}};
	hold_messages(nullptr);
	w.active.push_back(k);
}

// Part k is done with the sweep: given every byte, or cut where err says.
static void end_part(Sweep &w, size_t k, int err, Opened &own)
{
	const Planned &p = w.plan.parts[k];
	Taking &x = w.t[k];
	Opened &o = p.file >= 0 ? w.files[size_t(p.file)] : own;
	hold_messages(&x.r.said);
	if (int fault = errno_of([&] {
		    int e = x.share.err ? x.share.err : p.at == p.end ? 0 : part_error(w.in, err);
		    if (!p.name.empty() && !o.ok) {
			    say(o.said.c_str()); // told for each part, as each save would be
			    x.failed = true;
		    } else if (p.writes) {
			    // What came goes out, even where the stream ended early.
			    int done = share_done(x.share);
			    e = e ? e : done;
			    x.failed = close_destination(o.d, w.in, e) != 0;
		    } else if (!p.name.empty() && e) {
			    report_part_error(w.in, e);
			    x.failed = true;
		    }
		    if (p.reads)
			    end_reading(w.in, w.s, x.reading, e, x.failed, x.r.f);
		    else
			    x.r.f.whole = !e && !x.failed;
		    return 0;
	    }))
		say_error(fault);
	if (sandbox_refusals() != x.refused)
		fail_refused(w.in, x.r);
	hold_messages(nullptr);
	w.active.erase(std::find(w.active.begin(), w.active.end(), k));
	x.reading = {};
	part_done(w.l, k, std::move(x.r));
}

// The bytes from w.at to to go to every part in the sweep; the kept first
// bytes of the stream are given from where they are kept. A stretch that
// no part takes is read and dropped.
static int feed(Sweep &w, uint64_t to)
{
	std::vector<Share *> shares;
	for (size_t k : w.active)
		shares.push_back(&w.t[k].share);
	if (w.at < w.in.head.size()) {
		size_t n = size_t(std::min<uint64_t>(to, w.in.head.size()) - w.at);
		auto *p = reinterpret_cast<const unsigned char *>(w.in.head.data()) + w.at;
		give_shares(shares, p, w.at, n);
		w.at += n;
		return 0;
	}
	int fd = fileno(w.in.stream), err;
	if (shares.empty())
		err = copy_on(fd, to - w.at, nullptr, w.in.pos);
	else
		err = errno_of([&] { return copy_shared(fd, w.at, to - w.at, shares, w.in.pos); });
	w.at = w.in.pos;
	return err;
}

// A stream read once, forward: parts come into the sweep as it reaches
// their first byte, and leave it at their last, or where the stream ends.
// Nothing is behind but in a stream that began with the header block,
// whose earlier bytes went by before the run.
static void take_stream(const ImageHeader &h, ImageInput &in, const PassSettings &s, Lister &l)
{
	Sweep w{h,
	        in,
	        s,
	        l.plan,
	        l,
	        std::vector<Taking>(l.plan.parts.size()),
	        std::vector<Opened>(l.plan.files.size()),
	        {},
	        0,
	        0,
	        0};
	std::vector<Opened> own(l.plan.parts.size());
	std::vector<size_t> order;
	for (size_t k = 0; k < l.plan.parts.size(); k++)
		if (l.plan.parts[k].takes)
			order.push_back(k);
		else
			part_done(l, k, {l.plan.parts[k].i, {}, false, {}, {}});
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		return l.plan.parts[a].at < l.plan.parts[b].at;
	});
	w.stop = in.reach == Reach::forward ? 0 : ESPIPE;
	for (size_t next = 0;;) {
		for (; next < order.size() && (w.stop || l.plan.parts[order[next]].at <= w.at);
		     next++)
			begin_part(w, order[next], own[order[next]]);
		for (size_t a = 0; a < w.active.size();) {
			size_t k = w.active[a];
			if (w.stop || l.plan.parts[k].end <= w.at || w.t[k].share.err)
				end_part(w, k, l.plan.parts[k].end <= w.at ? 0 : w.stop, own[k]);
			else
				a++;
		}
		if (next == order.size() && w.active.empty())
			break;
		uint64_t to = next < order.size() ? l.plan.parts[order[next]].at : UINT64_MAX;
		for (size_t k : w.active)
			to = std::min(to, l.plan.parts[k].end);
		// A read that fails takes nothing from the stream: the parts that
		// wanted its bytes fail (where none did, the next to come), and the
		// sweep goes on; the stream's end ends it.
		int err = feed(w, to);
		if (err == copy_short || err == ENOMEM)
			w.stop = err;
		else if (err && w.active.empty() && next < order.size())
			begin_part(w, order[next], own[order[next]]), next++;
		for (size_t a = 0; err && !w.stop && a < w.active.size();)
			end_part(w, w.active[a], err, own[w.active[a]]);
	}
}

} // namespace

std::vector<Held> pass_over(const ImageHeader &h, ImageInput &in, const PassSettings &s, bool hold,
                            const ListPart &list)
{
	std::vector<Held> held;
	// Memory the plan cannot have ends the pass, not the run.
	if (int err = errno_of([&] {
		    Plan p = plan(h, in, s, hold);
		    Lister l = {p,
		                list,
		                std::vector<std::optional<Held>>(p.parts.size()),
		                std::vector<bool>(p.parts.size()),
		                0,
		                {}};
		    if (in.reach != Reach::by_offset)
			    take_stream(h, in, s, l);
		    else if (p.workers > 1)
			    take_at_once(h, in, s, l);
		    else
			    take_file(h, in, s, l);
		    held = std::move(l.held);
		    return 0;
	    }))
		say_error(err);
	return held;
}

unsigned check_held(const ImageHeader &h, const ImageInput &in, std::vector<Held> &held,
                    uint64_t sound, const std::string &why)
{
	unsigned failed = 0;
	for (Held &p : held) {
		PartEntry e = part_entry(h, p.i);
		if (p.read && size(e) > 0 && part_end(e) > sound) {
			unsound(in, p);
			p.said += printable(why) + "\n";
			failed++;
		}
	}
	return failed;
}

uint64_t pass_bytes(const ImageHeader &h, const ImageInput &in, int part, unsigned &count)
{
	std::vector<std::pair<uint64_t, uint64_t>> parts;
	for (unsigned i = 0; i < walk_count(h); i++)
		if (selected(part, i))
			parts.push_back({part_at(part_entry(h, i)), part_end(part_entry(h, i))});
	count = unsigned(parts.size());
	// A stream's bytes count once, however many parts cover them.
	if (in.reach == Reach::forward)
		std::sort(parts.begin(), parts.end());
	uint64_t total = 0, end = 0;
	for (auto [from, to] : parts) {
		if (in.reach == Reach::forward)
			from = std::max(from, end), end = std::max(end, to);
		total += to > from ? to - from : 0;
	}
	return total;
}
