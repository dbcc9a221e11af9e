// Runs cut short by a signal, and a report that could not be written: nothing
// that failed may look done, and nothing that failed goes untold.
#include "image_writer.hpp"
#include "run_tool.hpp"

#include <chrono>
#include <sys/stat.h>
#include <thread>

using fixture::Header;

class Interrupted : public TempDir {
      protected:
	Header h = fixture::packed({70000, 600000, 10000});
	std::string whole;
	std::vector<std::string> parts;
	void SetUp() override
	{
		TempDir::SetUp();
		fixture::write_image(path("card.img"), h, true);
		whole = read_file(path("card.img"));
		for (size_t i = 0; i < h.parts.size(); i++)
			parts.push_back(fixture::part_bytes(int(i), h.parts[i].size, true));
		fs::create_directory(dir / "out");
	}
	// Feeds the image up to the middle of part 1, waits until the tool has
	// written most of what it got into watched, sends sig, and feeds the rest.
	std::function<void(int, pid_t)> cut_in_part_1(int sig, const fs::path &watched)
	{
		return [this, sig, watched](int fd, pid_t pid) {
			uint64_t half = h.parts[1].size / 2;
			size_t upto = size_t(uint64_t(h.parts[1].start) * 512 + half);
			write_all_to(fd, whole.data(), upto);
			auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			std::error_code ec;
			while (!(fs::file_size(watched, ec) + 8192 >= half && !ec) &&
			       std::chrono::steady_clock::now() < give_up)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			kill(pid, sig);
			write_all_to(fd, whole.data() + upto, whole.size() - upto);
		};
	}
	std::vector<std::string> files_in_out() const
	{
		std::vector<std::string> names;
		for (auto &e : fs::directory_iterator(dir / "out"))
			names.push_back(e.path().filename().string());
		std::sort(names.begin(), names.end());
		return names;
	}
};

TEST_F(Interrupted, ThePartBeingSavedIsEmptiedAndTheSignalEndsTheRun)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		fs::remove_all(dir / "out");
		fs::create_directory(dir / "out");
		Invocation inv{{"-q", "-o", "out"}};
		inv.feeder = cut_in_part_1(sig, dir / "out" / "1.img");
		Outcome o = run(inv);
		std::string what = strsignal(sig);
		EXPECT_EQ(o.status, 128 + sig) << what;
		EXPECT_EQ(o.err, "") << what;
		EXPECT_TRUE(same_bytes(read_file(dir / "out" / "0.img"), parts[0])) << what;
		EXPECT_EQ(read_file(dir / "out" / "1.img"), "") << what;
		EXPECT_EQ(files_in_out(), (std::vector<std::string>{"0.img", "1.img"})) << what;
	}
}

TEST_F(Interrupted, ASignalIgnoredAtTheStartStaysIgnored)
{
	Invocation inv{{"-q", "-o", "out"}};
	inv.feeder = cut_in_part_1(SIGINT, dir / "out" / "1.img");
	inv.ignored = {SIGINT};
	Outcome o = run(inv);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "");
	for (size_t i = 0; i < parts.size(); i++)
		EXPECT_TRUE(
		    same_bytes(read_file(dir / "out" / (std::to_string(i) + ".img")), parts[i]))
		    << i;
}

// The other threads of a run (the copy's follower, the decoder) never take
// an interrupt, but one sent to them alone is passed on: the part being
// saved is emptied and the run ends by the signal, as by any other.
TEST_F(Interrupted, ASignalSentToAnotherThreadEndsTheRunToo)
{
	fixture::write_image(path("big.img"), fixture::packed({70000, 32 << 20}), true);
	std::string first = fixture::part_bytes(0, 70000, true);
	ASSERT_EQ(system(("zstd -q -1 -k " + path("big.img")).c_str()), 0);
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *slow;
	} cases[] = {
	    {"follower", {"--jobs=1", "--sha256", "-o", "out", "big.img"}, "pread"},
	    {"decoder", {"-q", "-o", "out", "big.img.zst"}, "write"},
	};
	for (auto &c : cases) {
		fs::remove_all(dir / "out");
		fs::create_directory(dir / "out");
		Invocation inv{c.args};
		inv.env = {std::string("LD_PRELOAD=") + FAULT_SHIM,
		           std::string("FAULT_SLOW=") + c.slow,
		           "ASAN_OPTIONS=verify_asan_link_order=0"};
		int sent = 0;
		inv.watcher = [&](pid_t pid) {
			auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			std::error_code ec;
			while (sent == 0 && std::chrono::steady_clock::now() < give_up) {
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
				if (fs::file_size(dir / "out" / "1.img", ec) == 0 || ec)
					continue;
				for (auto &t : fs::directory_iterator(
				         "/proc/" + std::to_string(pid) + "/task", ec))
					if (pid_t tid = std::stoi(t.path().filename()); tid != pid)
						sent += syscall(SYS_tgkill, pid, tid, SIGTERM) == 0;
			}
		};
		Outcome o = run(inv);
		ASSERT_GT(sent, 0) << c.name << ": no other thread was seen";
		EXPECT_EQ(o.status, 128 + SIGTERM) << c.name << ": " << o.err;
		EXPECT_TRUE(same_bytes(read_file(dir / "out" / "0.img"), first)) << c.name;
		EXPECT_EQ(read_file(dir / "out" / "1.img").size(), 0u) << c.name;
	}
}

// Parts that overlap are filled together from a stream: a signal empties
// every one of them.
TEST_F(Interrupted, EveryPartBeingFilledIsEmptied)
{
	Header two = fixture::packed({600000});
	two.parts.push_back({two.parts[0].start + 2, 400000, 0, fixture::usual_sig, true});
	fixture::write_image(path("two.img"), two, true);
	std::string bytes = read_file(path("two.img"));
	Invocation inv{{"-q", "-o", "out"}};
	inv.feeder = [&](int fd, pid_t pid) {
		size_t half = size_t(two.parts[0].start) * 512 + 300000;
		write_all_to(fd, bytes.data(), half);
		auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		std::error_code ec;
		while (!(fs::file_size(dir / "out" / "1.img", ec) > 100000 && !ec) &&
		       std::chrono::steady_clock::now() < give_up)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		kill(pid, SIGTERM);
		write_all_to(fd, bytes.data() + half, bytes.size() - half);
	};
	Outcome o = run(inv);
	EXPECT_EQ(o.status, 128 + SIGTERM);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(files_in_out(), (std::vector<std::string>{"0.img", "1.img"}));
	EXPECT_EQ(fs::file_size(dir / "out" / "0.img"), 0u);
	EXPECT_EQ(fs::file_size(dir / "out" / "1.img"), 0u);
}

// Standard output was not made by the run: what reached it stays.
TEST_F(Interrupted, StandardOutputIsLeftAsItIs)
{
	write_file(path("stdout"), "");
	Invocation inv{{"-q", "-p", "1", "-o", "-"}};
	inv.stdout_file = path("stdout");
	inv.feeder = cut_in_part_1(SIGTERM, path("stdout"));
	Outcome o = run(inv);
	EXPECT_EQ(o.status, 128 + SIGTERM);
	std::string got = read_file(path("stdout"));
	EXPECT_GE(got.size() + 8192, h.parts[1].size / 2);
	EXPECT_TRUE(same_bytes(got, parts[1].substr(0, got.size())));
}

// A reader that has had enough ends the run quietly, as it ends cat.
TEST_F(Interrupted, AReaderGoneEndsTheRunQuietly)
{
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	std::thread reader([&] {
		char ten[10];
		(void)!read(fds[0], ten, sizeof ten);
		close(fds[0]);
	});
	// More than a pipe holds, however wide the tool makes it.
	fixture::write_image(path("big.img"), fixture::packed({3 << 20}));
	Invocation inv{{"-q", "-p", "0", "-o", "-", "big.img"}};
	inv.stdout_fd = fds[1];
	Outcome o = run(inv);
	close(fds[1]);
	reader.join();
	EXPECT_EQ(o.status, 128 + SIGPIPE);
	EXPECT_EQ(o.err, "");
}

// The report is told lost once, at the end, and the status is the walk's.
TEST_F(Interrupted, AReportThatCouldNotBeWrittenIsToldOnce)
{
	struct {
		const char *name;
		Invocation inv;
		std::string err;
	} cases[] = {
	    {"full", {{"card.img"}, "", "", nullptr, "/dev/full"}, "No space left on device\n"},
	    {"full, part too",
	     {{"-p", "2", "-o", "-", "card.img"}, "", "", nullptr, "/dev/full"},
	     "No space left on device\n"},
	    {"closed", {{"-v", "card.img"}, "", "", nullptr, "", true}, "Bad file descriptor\n"},
	    {"nothing to tell", {{"-q", "card.img"}, "", "", nullptr, "/dev/full"}, ""},
	};
	for (auto &c : cases) {
		Outcome o = run(c.inv);
		EXPECT_EQ(o.err, c.err) << c.name;
		EXPECT_EQ(o.status, 0) << c.name;
	}
	// A reader gone while SIGPIPE is ignored.
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	close(fds[0]);
	Invocation inv{{"card.img"}};
	inv.stdout_fd = fds[1];
	inv.ignored = {SIGPIPE};
	Outcome o = run(inv);
	close(fds[1]);
	EXPECT_EQ(o.err, "Broken pipe\n");
	EXPECT_EQ(o.status, 0);
	// A usage text that went nowhere is told too; the status stays 1.
	o = run({{"-?"}, "", "", nullptr, "/dev/full"});
	EXPECT_EQ(o.err, "No space left on device\n");
	EXPECT_EQ(o.status, 1);
}

// Parts saved at once: an interrupt, to the process or to one worker alone,
// empties every part being filled, and the run ends by the signal.
TEST_F(Interrupted, EveryPartBeingSavedAtOnceIsEmptied)
{
	fixture::write_image(path("two.img"), fixture::packed({64 << 20, 64 << 20, 4096}), true);
	for (bool to_a_worker : {false, true}) {
		fs::remove_all(dir / "out");
		fs::create_directory(dir / "out");
		Invocation inv{{"--jobs=2", "-q", "-o", "out", "two.img"}};
		inv.env = {std::string("LD_PRELOAD=") + FAULT_SHIM, "FAULT_SLOW=copy_file_range",
		           "ASAN_OPTIONS=verify_asan_link_order=0"};
		bool both = false;
		inv.watcher = [&](pid_t pid) {
			auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			std::error_code e0, e1;
			while (!both && std::chrono::steady_clock::now() < give_up) {
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
				both = fs::file_size(dir / "out" / "0.img", e0) > 0 && !e0 &&
				       fs::file_size(dir / "out" / "1.img", e1) > 0 && !e1;
			}
			pid_t to = pid;
			for (auto &t :
			     fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", e0))
				if (pid_t tid = std::stoi(t.path().filename());
				    to_a_worker && tid != pid)
					to = tid;
			syscall(SYS_tgkill, pid, to, SIGINT);
		};
		Outcome o = run(inv);
		std::string what = to_a_worker ? "to a worker" : "to the process";
		ASSERT_TRUE(both) << what << ": the two parts were never filled at once";
		EXPECT_EQ(o.status, 128 + SIGINT) << what << ": " << o.err;
		EXPECT_EQ(o.err, "") << what;
		EXPECT_EQ(read_file(dir / "out" / "0.img").size(), 0u) << what;
		EXPECT_EQ(read_file(dir / "out" / "1.img").size(), 0u) << what;
	}
}
