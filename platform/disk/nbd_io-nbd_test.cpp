// The byte store over NBD, against nbdkit servers of the test's own: which
// announced reads it tells of as arrived, and that what it holds never
// passes for data once written over, let go, or failed.

#include <gtest/gtest.h>
#include <libnbd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/disk/nbd_io.h"
#include "testing/image_workspace.h"
#include "testing/watchdog.h"

namespace dorvex {
namespace {

constexpr uint64_t kDiskBytes = 1 << 20;

// The byte at `offset` of the disks the servers hold.
char PatternAt(uint64_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 4096) % 26); }

std::string Pattern(uint64_t offset, size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = PatternAt(offset + i);
  return s;
}

// nbdkit serving disk.img, which holds the pattern, on nbd.sock of the
// workspace with its requests logged in nbd.log, and the byte store over it.
class PatternServerTest : public ::testing::Test, protected ImageWorkspace {
 protected:
  // Starts nbdkit with `filters` and `settings` around its file plugin
  // (nbdkit returns once it listens, leaving its pid behind); connects to it.
  void Serve(const std::string& filters, const std::string& settings) {
    std::string disk(kDiskBytes, 0);
    for (uint64_t i = 0; i < kDiskBytes; ++i) disk[i] = PatternAt(i);
    std::ofstream(Path("disk.img"), std::ios::binary).write(disk.data(), static_cast<std::streamsize>(disk.size()));
    Sh("nbdkit -U nbd.sock -P nbd.pid --filter=log " + filters + " file disk.img logfile=nbd.log " + settings);
    nbd_handle* nbd = nbd_create();
    ASSERT_TRUE(nbd);
    ASSERT_EQ(nbd_connect_uri(nbd, ("nbd+unix:///?socket=" + Path("nbd.sock")).c_str()), 0) << NbdError();
    std::string why;
    io_ = MakeNbdImageIo(nbd, 0, DriveAccess::kReadWrite, &why);
    ASSERT_TRUE(io_) << why;
  }
  void TearDown() override {
    io_.reset();
    Sh("p=$(cat nbd.pid); kill $p; while kill -0 $p 2>/dev/null; do sleep 0.02; done");
  }

  std::unique_ptr<ImageIo> io_;
};

class NbdArrivalsTest : public PatternServerTest {
 protected:
  // A request that nbdkit never answers ends the test with its name.
  Watchdog watchdog_{"nbdkit, in " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
                     std::chrono::seconds(30)};

  // A server of one thread (so that it answers in the order it is asked),
  // every read failing while the file "fail" exists.
  void SetUp() override {
    Serve("--threads=1 --filter=error", "error-pread=EIO error-pread-rate=1 error-pread-file=fail");
  }

  // The reads the server was asked for, as offsets.
  std::vector<uint64_t> ServerReads() const {
    std::vector<uint64_t> reads;
    std::istringstream log(Sh("cat nbd.log"));
    for (std::string line; std::getline(log, line);) {
      unsigned long long offset = 0;
      size_t at = line.find(" Read id=");
      if (at != std::string::npos && line.find("offset=", at) != std::string::npos &&
          std::sscanf(line.c_str() + line.find("offset=", at), "offset=%llx", &offset) == 1)
        reads.push_back(offset);
    }
    return reads;
  }

  // What the store tells of as arrived, by offset, until it tells of
  // `last` (announced after the others, so answered after them): a bounded
  // wait.
  std::map<uint64_t, std::string> ArrivalsUntil(uint64_t last) {
    std::map<uint64_t, std::string> told;
    for (int i = 0; i < 1000 && !told.count(last); ++i) {
      uint64_t offset = 0;
      while (const std::vector<uint8_t>* data = io_->NextArrival(&offset)) {
        EXPECT_FALSE(told.count(offset)) << offset << " told twice";
        told[offset].assign(data->begin(), data->end());
      }
      if (!told.count(last)) usleep(5000);
    }
    EXPECT_TRUE(told.count(last)) << "the last announced read was never told of";
    return told;
  }

  std::string Read(uint64_t offset, size_t n) {
    std::string s(n, 0);
    if (!io_->ReadAt(offset, s.data(), n)) return "(failed)";
    return s;
  }
};

TEST_F(NbdArrivalsTest, ArrivedReadsAreToldOnceAndTheReadsOfThemTakeThem) {
  ASSERT_TRUE(io_->TellsArrivals());
  size_t before = ServerReads().size();
  io_->Prefetch(4096, 4096);
  io_->Prefetch(65536, 8192);
  io_->Prefetch(131072, 4096);
  std::map<uint64_t, std::string> told = ArrivalsUntil(131072);
  EXPECT_EQ(told, (std::map<uint64_t, std::string>{
                      {4096, Pattern(4096, 4096)}, {65536, Pattern(65536, 8192)}, {131072, Pattern(131072, 4096)}}));
  // Told, they are still the reads' to take, and told no more.
  EXPECT_EQ(Read(4096, 4096), Pattern(4096, 4096));
  EXPECT_EQ(Read(65536, 8192), Pattern(65536, 8192));
  EXPECT_EQ(ServerReads().size(), before + 3);
  uint64_t offset = 0;
  EXPECT_FALSE(io_->NextArrival(&offset));
  // One let go is read from the server again.
  io_->Forget(131072);
  EXPECT_EQ(Read(131072, 4096), Pattern(131072, 4096));
  EXPECT_EQ(ServerReads().size(), before + 4);
}

// An announced read that is written over, let go, or that failed is never
// told of, and a read of its bytes reads what the disk holds now.
TEST_F(NbdArrivalsTest, WhatIsWrittenOverLetGoOrFailedIsNeverToldNorTaken) {
  enum class Then { kWritten, kLetGo, kFailed };
  struct Case {
    const char* what;
    Then then;
    bool told_first;  // told of as arrived before it was written over
  } cases[] = {
      {"written over once told of", Then::kWritten, true},
      {"written over before it was told of", Then::kWritten, false},
      {"let go before it was told of", Then::kLetGo, false},
      {"failed", Then::kFailed, false},
  };
  const std::string kWritten = "written over";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t at = 8192 + (&c - cases) * 65536, marker = at + 32768;
    if (c.then == Then::kFailed) Sh(": > fail");
    io_->Prefetch(at, 4096);
    if (c.then == Then::kFailed) {
      // Asked, and so answered before the marker.
      for (int i = 0; i < 500 && (ServerReads().empty() || ServerReads().back() != at); ++i) usleep(5000);
      Sh("rm fail");
    }
    if (c.told_first) {
      EXPECT_EQ(ArrivalsUntil(at).count(at), 1u);
    }
    if (c.then == Then::kLetGo) io_->Forget(at);
    std::string want = Pattern(at, 4096);
    if (c.then == Then::kWritten) {
      ASSERT_TRUE(io_->WriteAt(at + 100, kWritten.data(), kWritten.size()));
      want.replace(100, kWritten.size(), kWritten);
    }
    io_->Prefetch(marker, 4096);
    EXPECT_EQ(ArrivalsUntil(marker).count(at), 0u);
    size_t before = ServerReads().size();
    EXPECT_EQ(Read(at, 4096), want);
    EXPECT_EQ(ServerReads().size(), before + 1) << "read from what was held";
    EXPECT_EQ(Read(marker, 4096), Pattern(marker, 4096));
  }
}

// Writes over a server that takes requests side by side and answers each
// write only after a pause (nbdkit's delay filter), failing every write while
// the file "fail" exists.
class NbdWritesTest : public PatternServerTest {
 protected:
  void SetUp() override {
    Serve("--filter=error --filter=delay", "wdelay=100ms error-pwrite=EIO error-pwrite-rate=1 error-pwrite-file=fail");
  }
  // How many requests of `kind` ("Write", "Flush") the server was sent.
  int Sent(const std::string& kind) const {
    return std::stoi(Sh("grep -c ' " + kind + " id=.*\\.\\.\\.$' nbd.log || true"));
  }
};

// A read sees every write sent before it, though the server has not yet
// answered them and may take the read first.
TEST_F(NbdWritesTest, AReadSeesTheWritesBeforeIt) {
  struct Case {
    const char* what;
    uint64_t write_at, read_at;
    size_t read_bytes;
  } cases[] = {
      {"the same bytes", 4096, 4096, 8},
      {"a part of the write", 8192, 8194, 2},
      {"a span holding the write", 20000, 19990, 40},
  };
  const std::string kNew = "NEWBYTES";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(io_->WriteAt(c.write_at, kNew.data(), kNew.size()));
    std::string want = Pattern(c.read_at, c.read_bytes);
    for (size_t i = 0; i < kNew.size(); ++i)
      if (c.write_at + i >= c.read_at && c.write_at + i < c.read_at + c.read_bytes)
        want[c.write_at + i - c.read_at] = kNew[i];
    std::string got(c.read_bytes, 0);
    ASSERT_TRUE(io_->ReadAt(c.read_at, got.data(), got.size()));
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(io_->Sync());
}

// A write the server fails fails the next write, which is not sent, and
// the flushes, waited for or not, which are not sent either: nothing lands
// after a failed write.
TEST_F(NbdWritesTest, AFailedWriteFailsWhatFollowsAndNothingMoreIsSent) {
  const std::string kNew = "NEWBYTES";
  Sh(": > fail");
  EXPECT_TRUE(io_->WriteAt(4096, kNew.data(), kNew.size())) << "sent without waiting for its answer";
  // Near the first, so sent only once the first is answered, and refused.
  EXPECT_FALSE(io_->WriteAt(4200, kNew.data(), kNew.size()));
  Sh("rm fail");
  EXPECT_FALSE(io_->WriteAt(65536, kNew.data(), kNew.size()));
  EXPECT_FALSE(io_->BeginSyncData());
  EXPECT_FALSE(io_->Sync());
  EXPECT_EQ(Sent("Write"), 1);
  EXPECT_EQ(Sent("Flush"), 0);
  std::string got(kNew.size(), 0);
  ASSERT_TRUE(io_->ReadAt(65536, got.data(), got.size()));
  EXPECT_EQ(got, Pattern(65536, kNew.size()));
}

// Writes sent side by side all land before the flush that follows them,
// whether it is waited for at once or begun and waited for later.
TEST_F(NbdWritesTest, AFlushGoesOnlyOnceTheWritesBeforeItAreAnswered) {
  const std::string kNew = "NEWBYTES";
  const uint64_t kRound = 262144;
  for (int round = 0; round < 2; ++round) {
    for (uint64_t at : {4096u, 65536u, 131072u})
      ASSERT_TRUE(io_->WriteAt(round * kRound + at, kNew.data(), kNew.size()));
    if (round == 0) {
      ASSERT_TRUE(io_->Sync());
    } else {
      ASSERT_TRUE(io_->BeginSyncData());
      ASSERT_TRUE(io_->AwaitSyncData());
    }
  }
  // In the server's log, every write is answered before the flush after it
  // comes.
  std::istringstream log(Sh("cat nbd.log"));
  int answered = 0, flushes = 0;
  for (std::string line; std::getline(log, line);) {
    const bool sent = line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0;
    if (sent && line.find(" Flush id=") != std::string::npos) {
      ++flushes;
      EXPECT_EQ(answered, 3 * flushes) << "flush " << flushes;
    }
    if (line.find("...Write id=") != std::string::npos && line.find("return=0") != std::string::npos) ++answered;
  }
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(Sent("Write"), 6);
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(Sh("dd if=disk.img bs=1 skip=" + std::to_string(round * kRound + 65536) + " count=8 status=none"), kNew);
}

}  // namespace
}  // namespace dorvex
