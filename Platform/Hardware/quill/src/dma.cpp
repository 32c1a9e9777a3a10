// The two DMA engines. A write of the table address (bit 0 set, bit 1 clear)
// to the receive control register fetches the descriptor table from host
// memory and raises "table loaded"; a start (bit 1) of either engine then
// runs the loaded table's descriptors: the receive engine carries host
// memory to the card, the transmit engine card memory to the host. Each
// descriptor is 16 bytes: host address low (bits 0-1 ignored) and high, the
// card address (bits 30-31 choose the bank) and the length. A table the
// card cannot follow ends the transfer as a master abort: the PCI status
// says so, the engine reports done with its abort bit set, and the log
// keeps the reason.
#include <tarn/kernel.h>

#include <algorithm>
#include <cstring>

#include "registers.h"

namespace tarnhw {

using namespace quill;

namespace {
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

void QuillCard::FetchTable() {
  const uint64_t address =
      uint64_t(m_regs->Peek(kRxAddressHigh)) << 32 | (m_regs->Peek(kRxControl) & ~uint32_t(3));
  const uint32_t length = std::min(m_regs->Peek(kRxLength), kMaxTableBytes);
  m_table.assign(length, 0);
  m_tableFetched = 0;
  // Page by page: the fetch ends at the first page the host does not back.
  while (m_tableFetched < length) {
    const uint64_t at = address + m_tableFetched;
    const uint32_t chunk =
        uint32_t(std::min<uint64_t>(length - m_tableFetched, PAGE_SIZE - (at & (PAGE_SIZE - 1))));
    if (!tarn::kernel::CopyFromPhysical(at, m_table.data() + m_tableFetched, chunk)) break;
    m_tableFetched += chunk;
  }
  Raise(kTableLoaded);
}

void QuillCard::StartEngine(bool toCard) {
  QuillDmaRecord record{toCard, 0, 0, false, {}};
  const uint32_t length = m_regs->Peek(toCard ? kRxLength : kTxLength);
  auto fail = [&](const char* reason) {
    record.error = true;
    record.reason = reason;
  };
  auto injected = [&](uint64_t reach) {
    if (!m_failNextDma || reach < m_failDmaAt) return false;
    m_failNextDma = false;
    fail("injected DMA error");
    return true;
  };
  if (injected(0)) {
  } else if (m_table.empty()) {
    fail("no descriptor table loaded");
  } else if (length % kDescriptorBytes || length > m_tableFetched) {
    fail(m_tableFetched < m_table.size() ? "descriptor table not in host memory"
                                         : "table length past the loaded table");
  }
  for (uint32_t at = 0; !record.error && at < length; at += kDescriptorBytes) {
    const uint8_t* d = m_table.data() + at;
    const uint64_t host = uint64_t(Get32(d + 4)) << 32 | (Get32(d) & ~uint32_t(3));
    const uint32_t card = Get32(d + 8);
    const uint32_t bytes = Get32(d + 12);
    record.descriptors++;
    if (!bytes) continue;
    if (injected(record.bytes + bytes)) break;
    const uint32_t tag = card & 0xC0000000u;
    const int bank = tag == kQuillBankTags[0] ? 0 : tag == kQuillBankTags[1] ? 1 : -1;
    const uint32_t offset = card & 0x3FFFFFFFu;
    if (bank < 0) {
      fail("card address in no bank");
      break;
    }
    CardMemory& memory = *m_banks[size_t(bank)];
    if (!memory.Contains(offset, bytes)) {
      fail("card address outside the bank");
      break;
    }
    const bool ok = toCard ? memory.FromHost(offset, host, bytes) : memory.ToHost(offset, host, bytes);
    if (!ok) {
      fail("host address not backed");
      break;
    }
    record.bytes += bytes;
  }
  if (record.error) m_pci->SetStatusBits(1u << 13);  // received master abort
  m_dmaLog.push_back(std::move(record));
  if (m_dmaLog.size() > kLogLimit) m_dmaLog.pop_front();
  // An abort is told with the engine's done event, which the driver
  // acknowledges with it.
  Raise((toCard ? kReceiveDone : kTransmitDone) |
        (record.error ? (toCard ? kReceiveAborted : kTransmitAborted) : 0));
}

}  // namespace tarnhw
