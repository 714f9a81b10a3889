#pragma once
// A FAT12/16/32 volume inside a disk image, standing as a DOS drive; the
// files beside this one are its parts (the boot sector and partitions, the
// FAT, directory entries, the owners of clusters, the ordered erase, the
// directories announced ahead of the walk). The volume code reads and writes
// the image only through ImageIo, so the same code runs over every byte
// store of disk/ (a file, a device, NBD) and over a buffer (the fuzz
// target).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/drive.h"

namespace dorvex {

/// Byte access to a disk image of a fixed size.
class ImageIo {
 public:
  virtual ~ImageIo() = default;
  /// The size of the image in bytes.
  virtual uint64_t Size() const = 0;
  /// The disk's logical sector size, the unit of an MBR's block addresses
  /// (4096 on some devices).
  virtual uint32_t SectorBytes() const { return 512; }
  /// Reads exactly `n` bytes at `offset`; false on any error or short read.
  virtual bool ReadAt(uint64_t offset, void* buf, size_t n) = 0;
  /// A hint that `n` bytes at `offset` are read soon; a store whose reads
  /// wait on a server or a cold disk may start reading them now.
  virtual void Prefetch(uint64_t /*offset*/, size_t /*n*/) {}
  /// Whether NextArrival tells of announced reads as they arrive. The
  /// volume then announces a bounded window of the directories the walk
  /// enters next, and what those that arrived list too; to a store that
  /// does not, it announces the subdirectories of each listing read.
  virtual bool TellsArrivals() const { return false; }
  /// The bytes of one announced read that has arrived whole since the last
  /// call, its offset in *offset: they stay for ReadAt to take, and the
  /// view lasts until the next call on the store. Never waits; null when
  /// none has (always, for a store whose reads wait on nothing).
  virtual const std::vector<uint8_t>* NextArrival(uint64_t* /*offset*/) { return nullptr; }
  /// The announced read at `offset` will not be read: the store may let it go.
  virtual void Forget(uint64_t /*offset*/) {}
  /// Called once before the first write; false when the image may not be
  /// written (opened read-only, or another program now holds it).
  virtual bool PrepareToWrite() = 0;
  /// Why PrepareToWrite fails whatever is written, for the user (an image
  /// opened only for reading); empty when there is no such cause.
  virtual std::string WhyNotWritable() const { return {}; }
  /// Why a sweep that erases could not write the store at all, known without
  /// writing: a medium or mount that is read-only, a store this user may not
  /// write, a server that refuses writes. The same whether or not this run
  /// opened it for writing; empty when nothing is known to stand in the way.
  virtual std::string WhyNeverWritable() const { return {}; }
  /// Writes exactly `n` bytes at `offset`; false on any error.
  virtual bool WriteAt(uint64_t offset, const void* buf, size_t n) = 0;
  /// Makes every write durable; false when that failed.
  virtual bool Sync() = 0;
  /// Makes the written bytes durable, the file's times need not be;
  /// false when that failed. The volume calls it between the steps of an
  /// erase that must reach the disk in order.
  virtual bool SyncData() { return Sync(); }
  /// Starts making the bytes written so far durable, as SyncData does, but
  /// may return before they are; a write after it may land before or after
  /// them. False when that failed at once. Flushes begun are answered in
  /// turn: SyncDataAnswered and AwaitSyncData tell of the oldest not yet
  /// awaited.
  virtual bool BeginSyncData() { return SyncData(); }
  /// Whether the oldest flush begun and not yet awaited is answered, without
  /// waiting.
  virtual bool SyncDataAnswered() { return true; }
  /// Waits for the oldest flush begun and not yet awaited; false when it
  /// failed.
  virtual bool AwaitSyncData() { return true; }
};

/// A store that passes every call on to another, for a store that changes
/// only some of them (one that refuses to be written, one checked again
/// before its first write).
class ForwardedImageIo : public ImageIo {
 public:
  explicit ForwardedImageIo(std::unique_ptr<ImageIo> io) : io_(std::move(io)) {}
  uint64_t Size() const override { return io_->Size(); }
  uint32_t SectorBytes() const override { return io_->SectorBytes(); }
  bool ReadAt(uint64_t offset, void* buf, size_t n) override { return io_->ReadAt(offset, buf, n); }
  void Prefetch(uint64_t offset, size_t n) override { io_->Prefetch(offset, n); }
  bool TellsArrivals() const override { return io_->TellsArrivals(); }
  const std::vector<uint8_t>* NextArrival(uint64_t* offset) override { return io_->NextArrival(offset); }
  void Forget(uint64_t offset) override { io_->Forget(offset); }
  bool PrepareToWrite() override { return io_->PrepareToWrite(); }
  std::string WhyNotWritable() const override { return io_->WhyNotWritable(); }
  std::string WhyNeverWritable() const override { return io_->WhyNeverWritable(); }
  bool WriteAt(uint64_t offset, const void* buf, size_t n) override { return io_->WriteAt(offset, buf, n); }
  bool Sync() override { return io_->Sync(); }
  bool SyncData() override { return io_->SyncData(); }
  bool BeginSyncData() override { return io_->BeginSyncData(); }
  bool SyncDataAnswered() override { return io_->SyncDataAnswered(); }
  bool AwaitSyncData() override { return io_->AwaitSyncData(); }

 protected:
  ImageIo& inner() const { return *io_; }

 private:
  std::unique_ptr<ImageIo> io_;
};

/// Opens the FAT volume in `io`: a bare volume, or the first primary FAT
/// partition of an MBR. Writes nothing. Returns nullptr with *why set when
/// the image holds no volume that can be used safely.
std::unique_ptr<Drive> OpenFatVolume(std::unique_ptr<ImageIo> io, std::string* why);

}  // namespace dorvex
