#pragma once
// How far a fragmented MP4 reaches: its boxes read from the file's headers and small index
// boxes only (the movie's time scale, each fragment's decode times), never its media data.
// Thread rule: any thread; one GrowingMp4 is used by one thread at a time.
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace qrv::screen_record {

// The seconds of picture a fragmented MP4 holds in fragments wholly on disk, counted from its
// first fragment, read from its start.
std::optional<double> fragmented_length(const std::string& path);

// The same for a file that grows while it is read (the rolling recording): each call reads on
// from the first box the last call could not read whole, so a poll after hours of recording
// costs what one after a minute does. It starts over when the file is another one (device and
// inode) or shorter than what was read.
// The decode times one fragment covers, in the track's time scale.
struct FragmentSpan {
  uint64_t start = 0, end = 0;
};

class GrowingMp4 {
 public:
  std::optional<double> length(const std::string& path);

 private:
  void reset(dev_t dev, ino_t ino);
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool started_ = false;
  uint64_t next_ = 0;  // the first box not yet read whole
  uint32_t timescale_ = 0, trex_duration_ = 0;
  std::optional<FragmentSpan> pending_;  // a fragment's index read, its data not yet whole
  std::optional<uint64_t> first_;
  uint64_t end_ = 0;
};

}  // namespace qrv::screen_record
