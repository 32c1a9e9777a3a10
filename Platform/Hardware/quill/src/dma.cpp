// The two DMA engines. A write of the table address (bit 0 set, bit 1 clear)
// to the receive control register fetches the descriptor table from host
// memory and raises "table loaded"; a start (bit 1) of either engine then
// runs the loaded table's descriptors: the receive engine carries host
// memory to the card, the transmit engine card memory to the host. Each
// descriptor is 16 bytes: host address low (bits 0-1 ignored) and high, the
// card address (bits 30-31 choose the bank) and the length. A transfer takes
// its bytes' time at the bus's rate (armed to hang, for ever) and can be
// aborted by the host while it runs. A table the card cannot follow ends the
// transfer as a master abort: the PCI status says so, the engine reports
// done with its abort bit set, and the log keeps the reason.
#include <tarn/clock.h>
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

// An engine's transfer takes its bytes' time on the bus: it runs, and the
// engine reports done, when that time has passed on the layer's clock. Until
// then the engine is busy and a start is ignored. The engine keeps the table
// it was started with: the other engine may load a new one meanwhile.
void QuillCard::StartEngine(bool toCard) {
  Engine& engine = m_engines[toCard ? 0 : 1];
  if (engine.busy) return;
  engine.table = m_table;
  engine.fetched = m_tableFetched;
  engine.length = m_regs->Peek(toCard ? kRxLength : kTxLength);
  if (m_hangNextDma) {
    // Busy with no end in view: only the host's abort ends it.
    m_hangNextDma = false;
    engine.busy = true;
    engine.generation++;
    engine.eventId = 0;
    return;
  }
  const uint64_t rate = m_config.busBytesPerSecond;
  if (!rate) {
    EndEngine(toCard, WalkEngine(engine, toCard, true));
    return;
  }
  const QuillDmaRecord walk = WalkEngine(engine, toCard, false);
  const int64_t ns = kQuillDmaStartNs + int64_t((unsigned __int128)walk.bytes * 1'000'000'000u / rate);
  engine.busy = true;
  const uint64_t generation = ++engine.generation;
  engine.eventId = m_scheduler.At(m_scheduler.Now() + ns, [this, toCard, generation](int64_t) {
    std::lock_guard l(m_lock);
    Engine& e = m_engines[toCard ? 0 : 1];
    if (generation != e.generation || !e.busy) return;
    e.eventId = 0;
    EndEngine(toCard, WalkEngine(e, toCard, true));
  });
}

// The host stopped a running engine: nothing more of its transfer moves.
void QuillCard::AbortEngine(bool toCard) {
  Engine& engine = m_engines[toCard ? 0 : 1];
  if (!engine.busy) return;
  engine.generation++;
  if (engine.eventId) m_scheduler.Cancel(engine.eventId);
  engine.eventId = 0;
  EndEngine(toCard, QuillDmaRecord{toCard, 0, 0, true, "aborted by the host"}, true);
}

QuillDmaRecord QuillCard::WalkEngine(const Engine& engine, bool toCard, bool move) {
  QuillDmaRecord record{toCard, 0, 0, false, {}};
  const uint32_t length = engine.length;
  auto fail = [&](const char* reason) {
    record.error = true;
    record.reason = reason;
  };
  auto injected = [&](uint64_t reach) {
    if (!move || !m_failNextDma || reach < m_failDmaAt) return false;
    m_failNextDma = false;
    fail("injected DMA error");
    return true;
  };
  if (injected(0)) {
  } else if (engine.table.empty()) {
    fail("no descriptor table loaded");
  } else if (length % kDescriptorBytes || length > engine.fetched) {
    fail(engine.fetched < engine.table.size() ? "descriptor table not in host memory"
                                              : "table length past the loaded table");
  }
  for (uint32_t at = 0; !record.error && at < length; at += kDescriptorBytes) {
    const uint8_t* d = engine.table.data() + at;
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
    if (move) {
      const bool ok = toCard ? memory.FromHost(offset, host, bytes) : memory.ToHost(offset, host, bytes);
      if (!ok) {
        fail("host address not backed");
        break;
      }
    }
    record.bytes += bytes;
  }
  return record;
}

// The transfer has ended. An abort is told with the engine's done event,
// which the driver acknowledges with it.
void QuillCard::EndEngine(bool toCard, QuillDmaRecord record, bool byHost) {
  Engine& engine = m_engines[toCard ? 0 : 1];
  engine.busy = false;
  engine.table.clear();
  if (record.error && !byHost) m_pci->SetStatusBits(1u << 13);  // received master abort
  const bool error = record.error;
  m_dmaLog.push_back(std::move(record));
  if (m_dmaLog.size() > kLogLimit) m_dmaLog.pop_front();
  Raise((toCard ? kReceiveDone : kTransmitDone) |
        (error ? (toCard ? kReceiveAborted : kTransmitAborted) : 0));
}

}  // namespace tarnhw
