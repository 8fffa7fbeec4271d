// Rows read in a child process: the same rows, sizes and thread allowance
// as reading here; every way a decoder can fail there, a crash on a thread
// of its own included, reaching the caller as a failure, never as the
// caller's own death; reading here where no thread could start there; no
// child left behind. Memory shared with a child keeps its size whatever the
// child does.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/child_process.hpp"
#include "codec/child_rows.hpp"
#include "tests/support.hpp"
#include "threads/executor.hpp"

namespace bandfocus {
namespace {

using testing::TempDir;

constexpr int kWidth = 1000;
constexpr int kHeight = 700;  // more rows than one of the child's messages holds
constexpr int kHelpers = 3;

// Row `row` of the picture, read with `threads` threads allowed, in a
// child process or not: every sample says all three.
unsigned char sample(int row, int threads, bool inChild) {
    return static_cast<unsigned char>(row * 7 + threads * 31 + (inChild ? 100 : 0));
}

// What a source does, told by the file's first byte.
enum class Fault : char {
    none = 'n',
    segfaultOnOpen = 's',
    abortAfterRows = 'a',
    killedAfterRows = 'k',
    overflowOnItsThread = 'o',
    loadFailure = 'l',
    noMemory = 'm',
    otherFailure = 'x',
    noPicture = '0',
    noThreadThere = 't',
};

volatile bool stopDeeper = false;

// Recursion until the stack runs out.
int deeper(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (stopDeeper) {
        return 0;
    }
    return deeper(depth + 1) + frame[0];
}

class FakeRows final : public RowSource {
  public:
    FakeRows(Fault fault, int pid) : fault_(fault), pid_(pid) {}
    int width() const override { return kWidth; }
    int height() const override { return kHeight; }
    DecodingThreads decodingThreads() const override { return {kHelpers, true, false}; }
    void decodeOn(Executor& executor, int threads) override {
        (void)executor;
        threads_ = threads;
    }
    void readRows(unsigned char* const* rows, int count) override {
        switch (fault_) {
            case Fault::abortAfterRows:
                if (next_ >= 100) {
                    std::abort();
                }
                break;
            case Fault::killedAfterRows:
                if (next_ >= 100) {
                    std::raise(SIGKILL);
                }
                break;
            case Fault::overflowOnItsThread:
                std::thread([] { deeper(0); }).join();
                break;
            case Fault::noThreadThere:
                if (::getpid() != pid_) {
                    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
                }
                break;
            case Fault::noMemory:
                throw std::bad_alloc();
            case Fault::otherFailure:
                throw std::logic_error("other");
            case Fault::loadFailure:
                throw LoadFailure("damaged");
            default:
                break;
        }
        for (int i = 0; i < count; ++i, ++next_) {
            for (int x = 0; x < 3 * kWidth; ++x) {
                rows[i][x] = sample(next_, threads_, ::getpid() != pid_);
            }
        }
    }

  private:
    Fault fault_;
    int pid_;
    int threads_ = 0;
    int next_ = 0;
};

// The opener: the file holds the fault and the caller's pid.
std::unique_ptr<RowSource> openFake(File file) {
    char fault = 0;
    int pid = 0;
    if (std::fscanf(file.get(), "%c %d", &fault, &pid) != 2) {
        throw LoadFailure("no fault named");
    }
    if (static_cast<Fault>(fault) == Fault::segfaultOnOpen) {
        std::raise(SIGSEGV);
    }
    if (static_cast<Fault>(fault) == Fault::noPicture) {
        return nullptr;
    }
    return std::make_unique<FakeRows>(static_cast<Fault>(fault), pid);
}

// The fake picture with `fault`, written in `dir`, opened in a child.
std::unique_ptr<RowSource> openFakeInChild(const TempDir& dir, Fault fault) {
    const std::string path = dir / "fake";
    {
        const File out(std::fopen(path.c_str(), "w"));
        std::fprintf(out.get(), "%c %d", static_cast<char>(fault), static_cast<int>(::getpid()));
    }
    return openInChildProcess(File(std::fopen(path.c_str(), "r")), &openFake);
}

// The fake picture with `fault`, opened in a child, its rows read with
// `threads` allowed: whether it opened, whether all its rows came and were
// made in the child, and what was thrown.
struct Outcome {
    bool opened = false;
    bool rowsFromChild = false;
    bool rowsFromHere = false;
    std::string thrown;
};

Outcome readFake(Fault fault, int threads = 2) {
    const TempDir dir;
    Outcome outcome;
    try {
        const std::unique_ptr<RowSource> rows = openFakeInChild(dir, fault);
        if (!rows) {
            return outcome;
        }
        outcome.opened = true;
        EXPECT_EQ(rows->width(), kWidth);
        EXPECT_EQ(rows->height(), kHeight);
        EXPECT_EQ(rows->decodingThreads().useful, kHelpers);
        EXPECT_TRUE(rows->decodingThreads().sharesOut);
        EXPECT_TRUE(rows->decodingThreads().inChildProcess);
        Executor executor;
        rows->decodeOn(executor, threads);
        const std::size_t rowBytes = std::size_t{3} * kWidth;
        std::vector<unsigned char> pixels(rowBytes * kHeight);
        std::vector<unsigned char*> pointers(kHeight);
        for (std::size_t y = 0; y < pointers.size(); ++y) {
            pointers[y] = pixels.data() + rowBytes * y;
        }
        // In reads of unequal sizes, as the pipeline reads.
        rows->readRows(pointers.data(), 3);
        rows->readRows(pointers.data() + 3, kHeight - 3);
        for (const bool inChild : {true, false}) {
            bool all = true;
            for (std::size_t i = 0; i < pixels.size() && all; ++i) {
                all = pixels[i] == sample(static_cast<int>(i / rowBytes), threads, inChild);
            }
            (inChild ? outcome.rowsFromChild : outcome.rowsFromHere) = all;
        }
    } catch (const LoadFailure&) {
        outcome.thrown = "LoadFailure";
    } catch (const std::bad_alloc&) {
        outcome.thrown = "bad_alloc";
    } catch (const std::runtime_error&) {
        outcome.thrown = "runtime_error";
    }
    return outcome;
}

// Whether this process has a child left, running or not reaped.
bool childLeft() {
    return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

TEST(ChildRows, GiveTheRowsOrTheFailureOfTheDecoderInTheChild) {
    struct Case {
        Fault fault;
        bool opened;
        bool rowsFromChild;
        bool rowsFromHere;
        const char* thrown;
    };
    const Case cases[] = {
        {Fault::none, true, true, false, ""},
        // The decoder's crashes, on the reading thread or its own.
        {Fault::segfaultOnOpen, false, false, false, "LoadFailure"},
        {Fault::abortAfterRows, true, false, false, "LoadFailure"},
        {Fault::overflowOnItsThread, true, false, false, "LoadFailure"},
        // Killed outright, as the kernel's out-of-memory killer kills: not
        // a failure the child could tell.
        {Fault::killedAfterRows, true, false, false, "LoadFailure"},
        // What it throws, as it throws it.
        {Fault::loadFailure, true, false, false, "LoadFailure"},
        {Fault::noMemory, true, false, false, "bad_alloc"},
        {Fault::otherFailure, true, false, false, "runtime_error"},
        {Fault::noPicture, false, false, false, ""},
        // No thread to be had there: read here instead.
        {Fault::noThreadThere, true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.fault)));
        const Outcome outcome = readFake(c.fault);
        EXPECT_EQ(outcome.opened, c.opened);
        EXPECT_EQ(outcome.rowsFromChild, c.rowsFromChild);
        EXPECT_EQ(outcome.rowsFromHere, c.rowsFromHere);
        EXPECT_EQ(outcome.thrown, c.thrown);
        EXPECT_FALSE(childLeft());
    }
}

TEST(ChildRows, LeaveNoChildWhenDroppedBeforeTheirLastRow) {
    const TempDir dir;
    for (const int read : {0, 1}) {
        std::unique_ptr<RowSource> rows = openFakeInChild(dir, Fault::none);
        ASSERT_TRUE(rows);
        if (read == 1) {
            std::vector<unsigned char> row(std::size_t{3} * kWidth);
            unsigned char* pointer = row.data();
            rows->readRows(&pointer, 1);
        }
        rows.reset();
        EXPECT_FALSE(childLeft());
    }
}

}  // namespace
}  // namespace bandfocus

namespace bandfocus {
namespace {

// A child given shared memory: what it could change of the memory's size,
// and what it wrote there.
void misuseSharedMemory(int fd, void* /*context*/) {
    const int memory = receiveDescriptor(fd);
    char could = 0;
    if (memory >= 0) {
        could = ::ftruncate(memory, 0) == 0 ? 'S' : ::ftruncate(memory, 1 << 30) == 0 ? 'G' : 'n';
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
        if (mapped != MAP_FAILED) {
            static_cast<unsigned char*>(mapped)[4095] = 42;
        }
    }
    sendAll(fd, &could, 1);
}

TEST(ChildProcess, SharedMemoryKeepsItsSizeWhateverTheChildDoes) {
    constexpr std::size_t kBytes = 4096;
    const int memory = makeSharedMemory(kBytes);
    ASSERT_GE(memory, 0);
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, memory, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::optional<Child> child = forkChild(&misuseSharedMemory, nullptr, 1 << 16);
    ASSERT_TRUE(child);
    ASSERT_TRUE(sendDescriptor(child->fd(), memory));
    ::close(memory);
    char could = 0;
    ASSERT_TRUE(receiveAll(child->fd(), &could, 1));
    EXPECT_EQ(could, 'n') << "the child changed the memory's size";
    // Still there to read, with what the child wrote.
    EXPECT_EQ(static_cast<const unsigned char*>(mapped)[kBytes - 1], 42);
    EXPECT_EQ(child->finish(), 0);
    ::munmap(mapped, kBytes);
    EXPECT_EQ(makeSharedMemory(std::numeric_limits<std::size_t>::max()), -1);
}

}  // namespace
}  // namespace bandfocus
