// The ways a transfer under way ends before its bytes are through, for the
// DMA tests of every card family: each completes it exactly once as
// cancelled, and the card reaches none of its pages afterwards.
#pragma once

namespace drivertest {

enum class TransferEnd { Cancel, Close, Stop };

struct TransferEndCase {
  const char* what;
  TransferEnd end;
  bool read;
};

inline constexpr TransferEndCase kTransferEnds[] = {
    {"write cancelled", TransferEnd::Cancel, false},
    {"read cancelled", TransferEnd::Cancel, true},
    {"write's handle closed", TransferEnd::Close, false},
    {"read's handle closed", TransferEnd::Close, true},
    {"card stopped under a write", TransferEnd::Stop, false},
    {"card stopped under a read", TransferEnd::Stop, true},
};

}  // namespace drivertest
