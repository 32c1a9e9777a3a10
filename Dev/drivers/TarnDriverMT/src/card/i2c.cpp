// The I2C master of the analog video chips: SCL and SDA bit-banged through
// register 0x1C (bit 28 drives SCL, bit 29 senses it, bit 30 drives SDA, bit
// 31 senses it; a driven 1 releases the line). A transaction runs as a
// sequence of words; one sequence holds the bus at a time.
#include "CardPrivate.h"

namespace {

constexpr ULONG SCL_DRIVE = 1u << 28;
constexpr ULONG SCL_SENSE = 1u << 29;
constexpr ULONG SDA_DRIVE = 1u << 30;
constexpr ULONG SDA_SENSE = 1u << 31;
constexpr int LINE_SAMPLES = 100;
// The limit for one count word; the total over a sequence is bounded by the caller's result size
// instead.
constexpr ULONG MAX_READ = 8;

// Reads the register back and changes one drive bit, so the other line and the remaining bits keep
// their state.
void DriveLine(PTARN_CARD_PRIVATE p, ULONG bit, bool high) {
  const ULONG v = FpgaRead(p, REG_OUTPUT_MODE_I2C);
  FpgaWrite(p, REG_OUTPUT_MODE_I2C, high ? (v | bit) : (v & ~bit));
}

void Miren_set_sda_low(PTARN_CARD_PRIVATE p) {
  DriveLine(p, SDA_DRIVE, false);
  TarnCardPause(100);
}
void Miren_set_scl_low(PTARN_CARD_PRIVATE p) {
  DriveLine(p, SCL_DRIVE, false);
  TarnCardPause(100);
}
// Releases a line and waits for it to read high.
ULONG RaiseLine(PTARN_CARD_PRIVATE p, ULONG drive, ULONG sense, ULONG error) {
  DriveLine(p, drive, true);
  TarnCardPause(100);
  // A released line can still be held low by a chip, so it is sampled up to 100 times before the
  // caller's error code is returned.
  for (int i = 0; i < LINE_SAMPLES; ++i)
    if (FpgaRead(p, REG_OUTPUT_MODE_I2C) & sense) return I2C_OK;
  CardTrace("[%s:%d] error \n", "RaiseLine", __LINE__);
  return error;
}
ULONG Miren_set_sda_high(PTARN_CARD_PRIVATE p) {
  return RaiseLine(p, SDA_DRIVE, SDA_SENSE, I2C_SDA_HELD_LOW);
}
ULONG Miren_set_scl_high(PTARN_CARD_PRIVATE p) {
  return RaiseLine(p, SCL_DRIVE, SCL_SENSE, I2C_SCL_HELD_LOW);
}

// SDA falling while SCL is high marks a start. SDA is released before SCL so that a repeated
// start, entered with SCL low, does not look like a stop. SCL ends low, which lets write_byte
// change SDA.
void Miren_i2c_start(PTARN_CARD_PRIVATE p) {
  Miren_set_sda_high(p);
  TarnCardPause(100);
  Miren_set_scl_high(p);
  TarnCardPause(100);
  Miren_set_sda_low(p);
  TarnCardPause(100);
  Miren_set_scl_low(p);
  TarnCardPause(200);
}

// SCL goes low first, since lowering SDA with SCL high would signal a start. SDA then rises under
// a high SCL, which is the stop.
ULONG Miren_i2c_stop(PTARN_CARD_PRIVATE p) {
  Miren_set_scl_low(p);
  Miren_set_sda_low(p);
  if (ULONG e = Miren_set_scl_high(p)) return e;
  return Miren_set_sda_high(p);
}

// Sends the highest bit first and expects SCL low on entry. SDA changes only while SCL is low;
// 0x42 goes out as 0,1,0,0,0,0,1,0.
ULONG write_byte(PTARN_CARD_PRIVATE p, UCHAR byte) {
  for (int bit = 7; bit >= 0; --bit) {
    ULONG e = I2C_OK;
    if ((byte >> bit) & 1) {
      e = Miren_set_sda_high(p);
    } else {
      Miren_set_sda_low(p);
    }
    if (!e) e = Miren_set_scl_high(p);
    if (e) {
      CardTrace("[%s:%d] error data %x\n", "write_byte", __LINE__, byte);
      return e;
    }
    Miren_set_scl_low(p);
  }
  DriveLine(p, SDA_DRIVE, true);  // the receiver may hold it for its acknowledge
  TarnCardPause(100);
  if (ULONG e = Miren_set_scl_high(p)) return e;
  // On the ninth clock the receiver pulls SDA low to acknowledge, so a high line means no chip
  // took the byte.
  const ULONG result = (FpgaRead(p, REG_OUTPUT_MODE_I2C) & SDA_SENSE) ? I2C_NO_ACKNOWLEDGE : I2C_OK;
  Miren_set_scl_low(p);
  CardTrace("[%s:%d]  data %x err = %d \n", "write_byte", __LINE__, byte, result);
  return result;
}

// SDA is released first so that the chip can drive it. With acknowledge set the ninth clock asks
// for another byte; without it SDA stays high and the chip ends its transfer.
ULONG read_byte(PTARN_CARD_PRIVATE p, UCHAR* byte, bool acknowledge) {
  DriveLine(p, SDA_DRIVE, true);
  TarnCardPause(100);
  UCHAR value = 0;
  for (int bit = 7; bit >= 0; --bit) {
    if (ULONG e = Miren_set_scl_high(p)) {
      CardTrace("[%s:%d] error \n", "read_byte", __LINE__);
      *byte = value;
      return e;
    }
    if (FpgaRead(p, REG_OUTPUT_MODE_I2C) & SDA_SENSE) value |= UCHAR(1u << bit);
    Miren_set_scl_low(p);
  }
  *byte = value;
  if (acknowledge) {
    Miren_set_sda_low(p);
    Miren_set_scl_high(p);
    Miren_set_scl_low(p);
    return I2C_OK;
  }
  if (ULONG e = Miren_set_sda_high(p)) return e;
  if (ULONG e = Miren_set_scl_high(p)) return e;
  Miren_set_scl_low(p);
  return I2C_OK;
}

// Read counts are checked before the bus is touched: a read given up half
// way would leave the chip driving SDA.
bool ReadCountsFit(const ULONG* words, LONG count, const UCHAR* result, ULONG resultSize) {
  bool reading = false;
  ULONG total = 0;
  for (LONG i = 0; i < count && words[i] != I2C_END; ++i) {
    const ULONG w = words[i];
    if ((w & 0xFF00) == I2C_WRITE_ADDRESS || (w & 0xFF00) == I2C_READ_ADDRESS) {
      reading = (w & 0xFF00) == I2C_READ_ADDRESS;
    } else if (reading && w != I2C_STOP) {
      // The subtraction cannot wrap, because total grows only by counts that already fitted. With
      // resultSize 4, a count of 3 leaves 1, so a following 2 is refused.
      if (w > MAX_READ || !result || w > resultSize - total) {
        CardTrace("[%s:%d] error num_read_bytes = %d buf_size %d \n", "sequence", __LINE__, w, resultSize);
        return false;
      }
      total += w;
    }
  }
  return true;
}

// An address word sets the direction for the words after it: data bytes after a write address,
// byte counts after a read address. Stores into result are unchecked here and rely on
// ReadCountsFit.
ULONG sequence(PTARN_CARD_PRIVATE p, const ULONG* words, LONG count, UCHAR* result, ULONG resultSize) {
  if (count == 0) return I2C_EMPTY_SEQUENCE;
  if (count < 0 || !words) return I2C_OK;
  bool reading = false;
  ULONG stored = 0;
  for (LONG i = 0; i < count; ++i) {
    const ULONG w = words[i];
    if (w == I2C_END) break;
    ULONG e = I2C_OK;
    if ((w & 0xFF00) == I2C_WRITE_ADDRESS || (w & 0xFF00) == I2C_READ_ADDRESS) {
      reading = (w & 0xFF00) == I2C_READ_ADDRESS;
      Miren_i2c_start(p);
      // The 7-bit address moves up one and the low bit gives the direction: 0x21 is sent as 0x42
      // to write and 0x43 to read.
      e = write_byte(p, UCHAR((w & 0x7F) << 1 | (reading ? 1 : 0)));
    } else if (w == I2C_STOP) {
      e = Miren_i2c_stop(p);
    } else if (!reading) {
      e = write_byte(p, UCHAR(w));
    } else {
      // The last byte of a count goes unacknowledged: a count of 3 passes true, true, false.
      for (ULONG n = 0; n < w && !e; ++n) e = read_byte(p, &result[stored++], n + 1 < w);
    }
    if (e) {
      CardTrace("[%s:%d] err = %d \n", "sequence", __LINE__, e);
      return e;
    }
  }
  return I2C_OK;
}

}  // namespace

void InitI2cLock(PTARN_CARD_PRIVATE p) { KeInitializeMutex(&p->i2cLock, 0); }

ULONG AcquireI2cBus(PTARN_CARD_PRIVATE p) {
  if (KeGetCurrentIrql() <= APC_LEVEL) {
    KeWaitForSingleObject(&p->i2cLock, Executive, KernelMode, FALSE, nullptr);
    return I2C_OK;
  }
  LARGE_INTEGER now;
  // Above APC_LEVEL the thread must not block, so a zero timeout makes the wait return at once,
  // and a taken mutex gives I2C_BUS_BUSY.
  now.QuadPart = 0;
  if (KeWaitForSingleObject(&p->i2cLock, Executive, KernelMode, FALSE, &now) != STATUS_SUCCESS)
    return I2C_BUS_BUSY;
  return I2C_OK;
}

void ReleaseI2cBus(PTARN_CARD_PRIVATE p) { KeReleaseMutex(&p->i2cLock, FALSE); }

ULONG I2C_sequence(PTARN_CARD card, const ULONG* words, LONG count, UCHAR* result, ULONG resultSize) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p || !p->regs) return I2C_OK;
  CardTrace("[%s] seq_size %d result_size %d \n", "I2C_sequence", count, resultSize);
  if (count > 0 && words && !ReadCountsFit(words, count, result, resultSize)) return I2C_READ_TOO_LONG;
  if (AcquireI2cBus(p) != I2C_OK) return I2C_BUS_BUSY;
  // Brings the bus to idle first, as a sequence without a stop word leaves it claimed.
  Miren_i2c_stop(p);
  ULONG e = sequence(p, words, count, result, resultSize);
  // A failed sequence quits before its own stop word, so the bus is freed here while the mutex is
  // still held.
  if (e) Miren_i2c_stop(p);
  ReleaseI2cBus(p);
  return e;
}
