/*
 * Turns a QTMovie into a 'moov' atom and back. On the way out, Write settles the durations, then
 * nested writers append the atoms to the stream's buffer, a parent's BeginAtom and EndAtom
 * enclosing its children. On the way in, Read walks the atoms with a Parser that descends from
 * 'trak' to the sample table and seeks to the end of each child after it, so unknown atoms and
 * unread fields are skipped. The track kind steers both directions, since it selects the media
 * header and the layout of the sample descriptions. The first failure stops the read and its
 * message is kept.
 */
#include "QTMovie.h"

#include <algorithm>
#include <cstring>

#include "QTRecords.h"

namespace qt {

namespace {

constexpr uint32_t kIdentity[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, kMatrixW};

// ---------- writers: one per atom ----------

void writeMvhd(QTAtomStream& out, const QTMovie& movie, uint32_t nextTrackId) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("mvhd"));
  out.Put32(0);
  out.Put32(kMacEpochStamp);
  out.Put32(kMacEpochStamp);
  out.Put32(movie.timeScale);
  out.Put32(movie.duration);
  out.Put32(kFixedOne);
  out.Put16(0x00FF);
  out.PutZeros(10);
  out.PutMatrix(kIdentity);
  for (int i = 0; i < 4; ++i) out.Put32(0);  // preview time, duration, poster, selection time
  out.Put32(movie.duration);                 // selection duration
  out.Put32(0);                              // current time
  out.Put32(nextTrackId);
  out.EndAtom(a);
}

void writeTkhd(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("tkhd"));
  // Version 0 goes in the top byte and the flags in the lower 24 bits; the mask keeps stray high
  // bits of flags out of the version.
  out.Put32(t.flags & 0xFFFFFF);
  out.Put32(kMacEpochStamp);
  out.Put32(kMacEpochStamp);
  out.Put32(t.trackId);
  out.Put32(0);
  out.Put32(t.duration);
  out.PutZeros(8);
  out.Put16(0);  // layer
  out.Put16(0);  // alternate group
  out.Put16(t.volume);
  out.Put16(0);
  out.PutMatrix(kIdentity);
  out.Put32(t.width);
  out.Put32(t.height);
  out.EndAtom(a);
}

void writeElst(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("elst"));
  out.Put32(0);
  out.Put32(uint32_t(t.edits.size()));
  for (const QTEdit& e : t.edits) {
    out.Put32(t.duration);
    out.Put32(uint32_t(t.edits.front().mediaTime));
    out.Put32(t.edits.front().rate);
    (void)e;
  }
  out.EndAtom(a);
}

void writeEdts(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("edts"));
  writeElst(out, t);
  out.EndAtom(a);
}

void writeTref(QTAtomStream& out, const QTTrack& t) {
  // No empty 'tref' is written. With references, one child atom carries the reference type as its
  // own type and the track ids as its payload.
  if (t.referenceIds.empty()) return;
  QTAtomRef a, r;
  out.BeginAtom(a, fourcc("tref"));
  out.BeginAtom(r, t.referenceType);
  for (uint32_t id : t.referenceIds) out.Put32(id);
  out.EndAtom(r);
  out.EndAtom(a);
}

void writeMdhd(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("mdhd"));
  out.Put32(0);
  out.Put32(kMacEpochStamp);
  out.Put32(kMacEpochStamp);
  out.Put32(t.timeScale);
  out.Put32(t.mediaDuration);
  out.Put16(0);
  out.Put16(0);
  out.EndAtom(a);
}

void writeMediaHdlr(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("hdlr"));
  out.Put32(0);
  out.Put32(fourcc("mhlr"));
  out.Put32(t.handlerSubtype);
  out.Put32(fourcc("appl"));
  out.Put32(0);
  out.Put32(0);
  out.PutCountedString(t.handlerName.c_str());
  out.EndAtom(a);
}

void writeDataHdlr(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("hdlr"));
  out.Put32(0);
  // 'dhlr' marks this as the data handler, so readHdlr leaves the media handler's subtype and name
  // alone when it meets this atom.
  out.Put32(fourcc("dhlr"));
  out.Put32(fourcc("alis"));
  out.Put32(fourcc("appl"));
  out.Put32(t.dataHandlerFlags);
  out.Put32(t.dataHandlerMask);
  out.PutCountedString("Apple Alias Data Handler");
  out.EndAtom(a);
}

void writeVmhd(QTAtomStream& out) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("vmhd"));
  out.Put32(1);
  out.Put16(0x0040);
  for (int i = 0; i < 3; ++i) out.Put16(0x8000);
  out.EndAtom(a);
}

void writeSmhd(QTAtomStream& out) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("smhd"));
  out.Put32(0);
  out.Put16(0);
  out.Put16(0);
  out.EndAtom(a);
}

void writeGmin(QTAtomStream& out) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("gmin"));
  out.Put32(0);
  out.Put16(0x0040);
  for (int i = 0; i < 3; ++i) out.Put16(0x8000);
  out.Put16(0);
  out.Put16(0);
  out.EndAtom(a);
}

void writeTcmi(QTAtomStream& out) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("tcmi"));
  out.Put32(0);
  out.PutZeros(10);
  for (int i = 0; i < 6; ++i) out.Put16(0x8000);
  out.Put8(0);
  out.EndAtom(a);
}

void writeGmhd(QTAtomStream& out) {
  QTAtomRef a, tmcd;
  out.BeginAtom(a, fourcc("gmhd"));
  writeGmin(out);
  out.BeginAtom(tmcd, fourcc("tmcd"));
  writeTcmi(out);
  out.EndAtom(tmcd);
  out.EndAtom(a);
}

void writeDinf(QTAtomStream& out) {
  QTAtomRef a, dref;
  out.BeginAtom(a, fourcc("dinf"));
  out.BeginAtom(dref, fourcc("dref"));
  out.Put32(0);
  out.Put32(1);
  // This entry is written by hand, so its size is fixed: 4 bytes of size, 4 of type and 4 of
  // version and flags make 12, the least readDref accepts.
  out.Put32(12);
  out.Put32(fourcc("alis"));
  out.Put32(1);  // version 0, flags 1: the data is in this file
  out.EndAtom(dref);
  out.EndAtom(a);
}

void writeVideoEntry(QTAtomStream& out, const QTSampleDescription& d) {
  out.Put16(d.version);
  out.Put16(d.revision);
  out.Put32(d.vendor);
  out.Put32(d.temporalQuality);
  out.Put32(d.spatialQuality);
  out.Put16(d.width);
  out.Put16(d.height);
  out.Put32(0x00480000);
  out.Put32(0x00480000);
  out.Put32(d.dataSize);
  out.Put16(d.frameCount);
  // A fixed 32-byte field: a length byte and up to 31 characters, with zeros behind. A
  // 40-character name is cut to 31, which keeps the copy inside the array.
  uint8_t name[32] = {};
  const size_t length = std::min<size_t>(d.compressorName.size(), 31);
  name[0] = uint8_t(length);
  std::memcpy(name + 1, d.compressorName.data(), length);
  out.PutBytes(name, sizeof name);
  out.Put16(d.depth);
  out.Put16(uint16_t(d.colorTableId));
  // Extension atoms follow the fixed fields, where readEntryChildren looks for them. The pair is a
  // ratio, so a zero on either side means there is none to write.
  if (d.pixelAspectH != 0 && d.pixelAspectV != 0) {
    QTAtomRef pasp;
    out.BeginAtom(pasp, fourcc("pasp"));
    out.Put32(d.pixelAspectH);
    out.Put32(d.pixelAspectV);
    out.EndAtom(pasp);
  }
}

void writeSoundEntry(QTAtomStream& out, const QTSampleDescription& d) {
  // The entry is always version 0, so a track read as version 1 or 2 goes out with just the common
  // fields.
  out.Put16(0);
  out.Put16(0);
  out.Put32(0);
  out.Put16(d.channels);
  out.Put16(d.sampleSize);
  out.Put16(uint16_t(d.compressionId));
  out.Put16(d.packetSize);
  out.PutFixed16_16(d.sampleRate);
}

void writeName(QTAtomStream& out, const QTSampleDescription& d) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("name"));
  out.Put16(uint16_t(d.name.size()));
  out.Put16(0);
  out.PutBytes(d.name.data(), d.name.size());
  out.EndAtom(a);
}

void writeTimeCodeEntry(QTAtomStream& out, const QTSampleDescription& d) {
  out.Put32(0);
  out.Put32(d.tcFlags);
  out.Put32(d.tcTimeScale);
  out.Put32(d.tcFrameDuration);
  out.Put8(d.numberOfFrames);
  out.Put8(0);
  writeName(out, d);
}

void writeStsd(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("stsd"));
  out.Put32(0);
  out.Put32(uint32_t(t.descriptions.size()));
  for (const QTSampleDescription& d : t.descriptions) {
    QTAtomRef entry;
    // An entry has the shape of an atom, with the format where the type would stand, so BeginAtom
    // and EndAtom serve for it too. The 6 reserved bytes and the reference index complete the
    // 16-byte head that all entries share.
    out.BeginAtom(entry, d.format);  // size and data format
    out.PutZeros(6);
    out.Put16(d.dataReferenceIndex);
    if (t.kind == TrackKind::Sound)
      writeSoundEntry(out, d);
    else if (t.kind == TrackKind::Video)
      writeVideoEntry(out, d);
    else if (t.kind == TrackKind::BaseMedia && d.isTimeCode)
      writeTimeCodeEntry(out, d);
    out.EndAtom(entry);
  }
  out.EndAtom(a);
}

void writeStts(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("stts"));
  out.Put32(0);
  out.Put32(uint32_t(t.timeToSample.size()));
  for (const auto& [count, duration] : t.timeToSample) {
    out.Put32(count);
    out.Put32(duration);
  }
  out.EndAtom(a);
}

void writeStsc(QTAtomStream& out, const QTTrack& t) {
  // An entry stays in force until the next firstChunk, so runs of equal samplesPerChunk fold into
  // their first entry. With one description id, (1, 10), (2, 10), (3, 4) become (1, 10), (3, 4).
  std::vector<QTSampleToChunk> kept;
  for (const QTSampleToChunk& e : t.sampleToChunk)
    if (kept.empty() || kept.back().samplesPerChunk != e.samplesPerChunk) kept.push_back(e);
  QTAtomRef a;
  out.BeginAtom(a, fourcc("stsc"));
  out.Put32(0);
  out.Put32(uint32_t(kept.size()));
  for (const QTSampleToChunk& e : kept) {
    out.Put32(e.firstChunk);
    out.Put32(e.samplesPerChunk);
    out.Put32(e.descriptionId);
  }
  out.EndAtom(a);
}

void writeStsz(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("stsz"));
  out.Put32(0);
  out.Put32(t.sampleSize);
  out.Put32(t.sampleCount);
  // A non-zero sampleSize holds for every sample and no table follows. With 0, sampleSizes must
  // have sampleCount entries, because the count above comes from sampleCount and not from the
  // vector.
  if (t.sampleSize == 0)
    for (uint32_t s : t.sampleSizes) out.Put32(s);
  out.EndAtom(a);
}

void writeChunkOffsets(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  // offsets64 must be set before writing if a chunk starts beyond 0xFFFFFFFF, as the 32-bit form
  // keeps only the low half of an offset.
  out.BeginAtom(a, t.offsets64 ? fourcc("co64") : fourcc("stco"));
  out.Put32(0);
  out.Put32(uint32_t(t.chunkOffsets.size()));
  for (uint64_t o : t.chunkOffsets) {
    if (t.offsets64)
      out.Put64(o);
    else
      out.Put32(uint32_t(o));
  }
  out.EndAtom(a);
}

void writeStbl(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("stbl"));
  writeStsd(out, t);
  writeStts(out, t);
  writeStsc(out, t);
  writeStsz(out, t);
  writeChunkOffsets(out, t);
  out.EndAtom(a);
}

void writeMinf(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("minf"));
  // The media header comes first and tells a reader the kind; readMinfTwice derives t.kind from
  // it. A track of Unknown kind gets none.
  if (t.kind == TrackKind::Video) writeVmhd(out);
  if (t.kind == TrackKind::Sound) writeSmhd(out);
  if (t.kind == TrackKind::BaseMedia) writeGmhd(out);
  writeDataHdlr(out, t);
  writeDinf(out);
  writeStbl(out, t);
  out.EndAtom(a);
}

void writeMdia(QTAtomStream& out, const QTTrack& t) {
  QTAtomRef a;
  out.BeginAtom(a, fourcc("mdia"));
  writeMdhd(out, t);
  writeMediaHdlr(out, t);
  writeMinf(out, t);
  out.EndAtom(a);
}

void writeTrak(QTAtomStream& out, QTTrack& t, uint32_t movieTimeScale) {
  // Both durations are recomputed from the time-to-sample table before a byte is written, because
  // 'tkhd', 'elst' and 'mdhd' each carry one of them and values left in the track could be stale.
  const uint64_t media = t.MediaDurationFromTable();
  t.mediaDuration = uint32_t(media);
  t.duration = uint32_t(convertDuration(media, t.timeScale, movieTimeScale));
  QTAtomRef a;
  out.BeginAtom(a, fourcc("trak"));
  writeTkhd(out, t);
  writeEdts(out, t);
  writeTref(out, t);
  writeMdia(out, t);
  out.EndAtom(a);
}

}  // namespace

// Sums count times duration over the runs, in media units, widening each product to 64 bits first.
// Runs of (100, 1001) and (1, 500) give 100600.
uint64_t QTTrack::MediaDurationFromTable() const {
  uint64_t total = 0;
  for (const auto& [count, duration] : timeToSample) total += uint64_t(count) * duration;
  return total;
}

uint64_t convertDuration(uint64_t duration, uint32_t fromScale, uint32_t toScale) {
  if (fromScale == toScale) return duration;
  if (fromScale == 0) return 0;
  // Rounded up: a track whose last sample ends between two ticks of the
  // movie's scale still lasts to its end (48000 Hz sound in a 2997 movie
  // would otherwise lose up to 16 samples at the end).
  const unsigned __int128 scaled = (unsigned __int128)duration * toScale;
  // A 64-bit duration times a 32-bit scale can need 96 bits, hence the wide type. Adding fromScale
  // - 1 rounds up: 100 ticks of 48000 are 6.24 in a scale of 2997, and 347699 / 48000 gives 7.
  return uint64_t((scaled + fromScale - 1) / fromScale);
}

// The movie owns the track, and the pointer stays valid as the vector grows because tracks are
// held by unique_ptr. At kMaxTracks nothing is added and the last existing track comes back, so a
// caller that needs a new one must check the count first, as Read does.
QTTrack* QTMovie::AddTrack() {
  if (tracks.size() < kMaxTracks) tracks.push_back(std::make_unique<QTTrack>());
  return tracks.empty() ? nullptr : tracks.back().get();
}

void QTMovie::Write(QTAtomStream& out) {
  uint64_t longest = 0;
  for (auto& t : tracks) {
    uint64_t samples = 0;
    for (const auto& e : t->timeToSample) samples += e.first;
    if (t->timeToSample.size() == 1) t->timeToSample[0].first = uint32_t(samples);
    // With one size for all samples there is no size table, so the count is taken from the
    // time-to-sample runs.
    if (t->sampleSize != 0) t->sampleCount = uint32_t(samples);
    longest = std::max(longest, convertDuration(t->MediaDurationFromTable(), t->timeScale, timeScale));
  }
  // Set before writeMvhd runs, since 'mvhd' is the first child and holds the length of the longest
  // track in movie units.
  duration = uint32_t(longest);
  QTAtomRef moov;
  out.BeginAtom(moov, fourcc("moov"));
  // The next free track id, which holds as long as the tracks are numbered from 1 without gaps:
  // three tracks give 4.
  writeMvhd(out, *this, uint32_t(tracks.size() + 1));
  for (auto& t : tracks) writeTrak(out, *t, timeScale);
  out.EndAtom(moov);
}

// ---------- readers ----------

namespace {

// The reading half. Methods return false on malformed data and their callers pass that up to Read.
// A method that reads one atom starts with the reader just behind that atom's header and may stop
// anywhere, since the loop that called it seeks to the atom's end.
struct Parser {
  std::string& error;

  // Keeps the first message, the one closest to the cause, and returns false so that a caller can
  // report and return in one statement. The string must come in empty, or the older text stays.
  bool fail(const char* what) {
    if (error.empty()) error = what;
    return false;
  }

  // Entries of `entryBytes` each must fit in what is left of the atom.
  bool countFits(QTReader& in, uint32_t count, size_t entryBytes, size_t end, const char* what) {
    // The position is tested first because end - position would wrap if the reader were past the
    // end. The product is 64-bit and cannot overflow, and the test comes before the table readers
    // reserve memory for the count.
    if (in.position() > end || uint64_t(count) * entryBytes > end - in.position()) return fail(what);
    return true;
  }

  bool readTkhd(QTReader& in, QTTrack& t) {
    const uint8_t version = in.Get8();
    t.flags = in.Get24();
    // Version 1 widens the two times and the duration to 64 bits, so 16 bytes of times are skipped
    // where version 0 has 8.
    if (version == 1) {
      in.skip(16);
      t.trackId = in.Get32();
      in.skip(4);
      t.duration = uint32_t(in.Get64());
    } else {
      in.skip(8);
      t.trackId = in.Get32();
      in.skip(4);
      t.duration = in.Get32();
    }
    in.skip(8 + 2 + 2);
    t.volume = in.Get16();
    in.skip(2 + 36);
    t.width = in.Get32();
    t.height = in.Get32();
    return in.ok() || fail("'tkhd' is cut short");
  }

  bool readMdhd(QTReader& in, QTTrack& t) {
    const uint8_t version = in.Get8();
    in.skip(3);
    if (version == 1) {
      in.skip(16);
      t.timeScale = in.Get32();
      const uint64_t d = in.Get64();
      // A longer duration is held at the largest 32-bit value instead of wrapping to a small one.
      t.mediaDuration = d > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(d);
    } else {
      in.skip(8);
      t.timeScale = in.Get32();
      t.mediaDuration = in.Get32();
    }
    return in.ok() || fail("'mdhd' is cut short");
  }

  bool readElst(QTReader& in, size_t end, QTTrack& t) {
    const uint8_t version = in.Get8();
    in.skip(3);
    const uint32_t count = in.Get32();
    if (!countFits(in, count, version == 1 ? 20 : 12, end, "'elst' count passes its atom")) return false;
    t.edits.clear();
    for (uint32_t i = 0; i < count; ++i) {
      QTEdit e;
      if (version == 1) {
        const uint64_t d = in.Get64();
        e.duration = d > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(d);
        // The low 32 bits are kept, so a media time of -1, which marks an empty edit, is still -1.
        e.mediaTime = int32_t(in.Get64());
      } else {
        e.duration = in.Get32();
        e.mediaTime = int32_t(in.Get32());
      }
      e.rate = in.Get32();
      t.edits.push_back(e);
    }
    return in.ok();
  }

  bool readTref(QTReader& in, size_t end, QTTrack& t) {
    while (in.position() + 8 <= end) {
      QTAtomRef r;
      if (!ReadAtomHeader(in, end, r)) return fail("'tref' entry passes its atom");
      // The number of ids follows from the atom's size: 20 bytes with an 8-byte header leave 12,
      // three ids. With several reference types, the last one read replaces the others.
      const size_t ids = (r.end - in.position()) / 4;
      t.referenceType = r.type;
      t.referenceIds.clear();
      for (size_t i = 0; i < ids; ++i) t.referenceIds.push_back(in.Get32());
      in.seek(r.end);
    }
    return in.ok();
  }

  bool readHdlr(QTReader& in, size_t end, QTTrack& t) {
    in.skip(4);
    const uint32_t componentType = in.Get32();
    const uint32_t subtype = in.Get32();
    in.skip(12);
    std::string name;
    if (in.position() < end) {
      const size_t length = std::min<size_t>(in.Get8(), end - in.position());
      name.assign(reinterpret_cast<const char*>(in.data() + in.position()), length);
    }
    // The media handler names the media; a data handler ('dhlr', or an
    // ISO handler with no component type inside 'minf') does not.
    if (componentType == fourcc("mhlr") || (componentType == 0 && t.handlerSubtype == 0)) {
      // With a component type of 0 only the first handler counts: once the one in 'mdia' has set a
      // non-zero subtype, a later one in 'minf' is passed over.
      t.handlerSubtype = subtype;
      t.handlerName = name;
    }
    return in.ok() || fail("'hdlr' is cut short");
  }

  bool readDref(QTReader& in, size_t end, QTTrack& t) {
    in.skip(4);
    const uint32_t count = in.Get32();
    if (!countFits(in, count, 12, end, "'dref' count passes its atom")) return false;
    for (uint32_t i = 0; i < count; ++i) {
      // Entries vary in length, so the count check with the 12-byte minimum is just a first bound,
      // and each size is tested against what is left. Only the number of references is kept.
      const size_t at = in.position();
      const uint32_t size = in.Get32();
      if (size < 12 || size > end - at) return fail("'dref' entry size passes its atom");
      in.seek(at + size);
    }
    t.dataReferenceCount = count;
    return in.ok();
  }

  // Walks nested descriptors: tag 3, tag 4 in it, then tag 5, whose bytes are kept. A missing or
  // short outer level is no error and leaves decoderSpecific empty; a tag 5 payload that does not
  // fit in the atom fails the read.
  bool readEsds(QTReader& in, size_t end, QTSampleDescription& d) {
    d.decoderSpecific.clear();
    in.skip(4);
    uint8_t tag = in.Get8();
    if (tag == 3) {
      const uint32_t length = in.GetExpandableLength();
      if (length < 20) return true;
      in.skip(3);
    } else {
      in.skip(2);
    }
    if (in.Get8() != 4) return true;
    // Tag 4 has 13 fixed bytes, skipped below. A nested descriptor needs at least a tag and a
    // length byte more, 15 in all, so 14 or fewer cannot hold one.
    if (in.GetExpandableLength() <= 14) return true;
    in.skip(13);
    if (in.Get8() != 5) return true;
    const uint32_t length = in.GetExpandableLength();
    if (!in.ok() || in.position() > end || length > end - in.position())
      return fail("'esds' length passes its atom");
    d.decoderSpecific.assign(in.data() + in.position(), in.data() + in.position() + length);
    return true;
  }

  // Looks for extension atoms behind the fixed fields. It calls itself for the 'wave' atom of a
  // sound entry, so an 'esds' or 'enda' inside lands in the same description.
  bool readEntryChildren(QTReader& in, size_t end, TrackKind kind, QTSampleDescription& d) {
    while (in.position() + 8 <= end) {
      QTAtomRef c;
      if (!ReadAtomHeader(in, end, c)) break;  // trailing padding inside an entry
      if (c.type == fourcc("esds")) {
        if (!readEsds(in, c.end, d)) return false;
      } else if (c.type == fourcc("name") && d.isTimeCode) {
        const uint16_t length = in.Get16();
        in.skip(2);
        // Reading from a tiny atom can carry the position past c.end; the min makes the difference
        // 0 there instead of letting it wrap. The tests below use the same form.
        if (length > c.end - std::min<size_t>(in.position(), c.end))
          return fail("'name' length passes its atom");
        d.name.assign(reinterpret_cast<const char*>(in.data() + in.position()), length);
        d.hasName = true;
      } else if (c.type == fourcc("wave") && kind == TrackKind::Sound) {
        if (!readEntryChildren(in, c.end, kind, d)) return false;
      } else if (c.type == fourcc("enda") && kind == TrackKind::Sound &&
                 c.end - std::min<size_t>(in.position(), c.end) >= 2) {
        // Overrides the default that readSampleEntry took from the format: 0 means big-endian, any
        // other value little-endian.
        d.bigEndian = in.Get16() == 0;
      } else if (c.type == fourcc("pasp") && c.end - std::min<size_t>(in.position(), c.end) >= 8) {
        d.pixelAspectH = in.Get32();
        d.pixelAspectV = in.Get32();
      }
      in.seek(c.end);
    }
    return true;
  }

  bool readSampleEntry(QTReader& in, size_t end, TrackKind kind, QTSampleDescription& d) {
    // readStsd has already consumed the size and format, so this starts at the 6 reserved bytes.
    // The kind, set earlier from the media header, chooses the layout of what follows.
    in.skip(6);
    d.dataReferenceIndex = in.Get16();
    if (kind == TrackKind::Sound) {
      const uint16_t version = in.Get16();
      in.skip(6);
      d.channels = in.Get16();
      d.sampleSize = in.Get16();
      d.compressionId = int16_t(in.Get16());
      d.packetSize = in.Get16();
      d.sampleRate = in.Get32() / 65536.0;
      if (version == 1) {
        // Samples per packet, bytes per packet, bytes per frame, bytes per
        // sample: the frame size tells the size of uncompressed samples.
        in.skip(8);
        const uint32_t bytesPerFrame = in.Get32();
        in.skip(4);
        // 24-bit stereo has 6 bytes per frame: 6 / 2 * 8 = 24 bits. If the frame does not divide
        // evenly, or gives more than 8 bytes per channel, the size from the common fields stays.
        if (d.channels != 0 && bytesPerFrame != 0 && bytesPerFrame % d.channels == 0 &&
            bytesPerFrame / d.channels <= 8)
          d.sampleSize = uint16_t(bytesPerFrame / d.channels * 8);
      } else if (version == 2) {
        // Version 2 repeats the rate, channels and bits in wider fields, which replace the ones
        // just read. The rate is an IEEE double, so its bits are copied rather than converted.
        in.skip(4);
        const uint64_t bits = in.Get64();
        std::memcpy(&d.sampleRate, &bits, sizeof bits);
        d.channels = uint16_t(std::min<uint32_t>(in.Get32(), 0xFFFF));
        in.skip(4);
        d.sampleSize = uint16_t(std::min<uint32_t>(in.Get32(), 0xFFFF));
        in.skip(12);
      }
      // Written as a negated range so that a NaN, for which both comparisons are false, also
      // becomes 0.
      if (!(d.sampleRate >= 0 && d.sampleRate < 1e7)) d.sampleRate = 0;
      d.bigEndian = d.format == fourcc("twos") || d.format == fourcc("in24") || d.format == fourcc("in32");
    } else if (kind == TrackKind::Video) {
      d.version = in.Get16();
      d.revision = in.Get16();
      d.vendor = in.Get32();
      d.temporalQuality = in.Get32();
      d.spatialQuality = in.Get32();
      d.width = in.Get16();
      d.height = in.Get16();
      in.skip(8);
      d.dataSize = in.Get32();
      d.frameCount = in.Get16();
      uint8_t name[32];
      in.GetBytes(name, sizeof name);
      d.compressorName.assign(reinterpret_cast<char*>(name + 1), std::min<size_t>(name[0], 31));
      d.depth = in.Get16();
      d.colorTableId = int16_t(in.Get16());
    } else if (kind == TrackKind::BaseMedia && d.format == fourcc("tmcd")) {
      // Set before the children are read, because readEntryChildren takes a 'name' atom only for
      // time code.
      d.isTimeCode = true;
      in.skip(4);
      d.tcFlags = in.Get32();
      d.tcTimeScale = in.Get32();
      d.tcFrameDuration = in.Get32();
      d.numberOfFrames = in.Get8();
      in.skip(1);
    } else {
      return true;
    }
    // The reader's own limit is the whole span, not this entry, so fields taken from beyond the
    // entry show up only in the position.
    if (!in.ok() || in.position() > end) return fail("sample description is cut short");
    return readEntryChildren(in, end, kind, d);
  }

  bool readStsd(QTReader& in, size_t end, QTTrack& t) {
    in.skip(4);
    const uint32_t count = in.Get32();
    if (!countFits(in, count, 16, end, "'stsd' count passes its atom")) return false;
    t.descriptions.clear();
    for (uint32_t i = 0; i < count; ++i) {
      QTAtomRef e;
      if (!ReadAtomHeader(in, end, e) || e.size < 16) return fail("'stsd' entry passes its atom");
      // Only the first description is kept, so descriptions holds at most one entry after a read;
      // the others are checked for size and skipped.
      if (i == 0) {
        QTSampleDescription d;
        d.format = e.type;
        if (!readSampleEntry(in, e.end, t.kind, d)) return false;
        t.descriptions.push_back(std::move(d));
      }
      in.seek(e.end);
    }
    return in.ok();
  }

  bool readPairs(QTReader& in, size_t end, std::vector<std::pair<uint32_t, uint32_t>>& out,
                 const char* what) {
    in.skip(4);
    const uint32_t count = in.Get32();
    if (!countFits(in, count, 8, end, what)) return false;
    out.clear();
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t a = in.Get32();
      out.emplace_back(a, in.Get32());
    }
    return in.ok();
  }

  bool readStsc(QTReader& in, size_t end, QTTrack& t) {
    in.skip(4);
    const uint32_t count = in.Get32();
    if (!countFits(in, count, 12, end, "'stsc' count passes its atom")) return false;
    t.sampleToChunk.clear();
    t.sampleToChunk.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      QTSampleToChunk e;
      e.firstChunk = in.Get32();
      e.samplesPerChunk = in.Get32();
      e.descriptionId = in.Get32();
      t.sampleToChunk.push_back(e);
    }
    return in.ok();
  }

  bool readStsz(QTReader& in, size_t end, QTTrack& t) {
    in.skip(4);
    t.sampleSize = in.Get32();
    t.sampleCount = in.Get32();
    t.sampleSizes.clear();
    if (t.sampleSize == 0) {
      if (!countFits(in, t.sampleCount, 4, end, "'stsz' count passes its atom")) return false;
      t.sampleSizes.reserve(t.sampleCount);
      for (uint32_t i = 0; i < t.sampleCount; ++i) t.sampleSizes.push_back(in.Get32());
    }
    return in.ok();
  }

  bool readChunkOffsets(QTReader& in, size_t end, QTTrack& t, bool wide) {
    in.skip(4);
    const uint32_t count = in.Get32();
    if (!countFits(in, count, wide ? 8 : 4, end, "chunk offset count passes its atom")) return false;
    t.chunkOffsets.clear();
    t.chunkOffsets.reserve(count);
    t.offsets64 = wide;
    for (uint32_t i = 0; i < count; ++i) t.chunkOffsets.push_back(wide ? in.Get64() : in.Get32());
    return in.ok();
  }

  // The children may come in any order, but t.kind must be set before this runs, because readStsd
  // reads its entry by it.
  bool readStbl(QTReader& in, size_t end, QTTrack& t) {
    while (in.position() + 8 <= end) {
      QTAtomRef c;
      if (!ReadAtomHeader(in, end, c)) return fail("atom passes 'stbl'");
      bool ok = true;
      switch (c.type) {
        case fourcc("stsd"):
          ok = readStsd(in, c.end, t);
          break;
        case fourcc("stts"):
          ok = readPairs(in, c.end, t.timeToSample, "'stts' count passes its atom");
          break;
        case fourcc("stsc"):
          ok = readStsc(in, c.end, t);
          break;
        case fourcc("stsz"):
          ok = readStsz(in, c.end, t);
          break;
        case fourcc("stco"):
          ok = readChunkOffsets(in, c.end, t, false);
          break;
        case fourcc("co64"):
          ok = readChunkOffsets(in, c.end, t, true);
          break;
        default:
          break;  // 'stss', 'ctts' and others are not used here
      }
      if (!ok) return false;
      in.seek(c.end);
    }
    return true;
  }

  bool readMinf(QTReader& in, size_t end, QTTrack& t) {
    while (in.position() + 8 <= end) {
      QTAtomRef c;
      if (!ReadAtomHeader(in, end, c)) return fail("atom passes 'minf'");
      bool ok = true;
      switch (c.type) {
        case fourcc("vmhd"):
          t.kind = TrackKind::Video;
          break;
        case fourcc("smhd"):
          t.kind = TrackKind::Sound;
          break;
        case fourcc("gmhd"):
        case fourcc("hmhd"):
        case fourcc("nmhd"):
          t.kind = TrackKind::BaseMedia;
          break;
        case fourcc("hdlr"):
          ok = readHdlr(in, c.end, t);
          break;
        case fourcc("dinf"): {
          while (ok && in.position() + 8 <= c.end) {
            QTAtomRef d;
            if (!ReadAtomHeader(in, c.end, d)) {
              ok = fail("atom passes 'dinf'");
              break;
            }
            if (d.type == fourcc("dref")) ok = readDref(in, d.end, t);
            in.seek(d.end);
          }
          break;
        }
        case fourcc("stbl"):
          ok = readStbl(in, c.end, t);
          break;
        default:
          break;
      }
      if (!ok) return false;
      in.seek(c.end);
    }
    return true;
  }

  bool readMdia(QTReader& in, size_t end, QTTrack& t) {
    // 'minf' needs the track kind from its media header, which it holds
    // itself; 'mdhd' and 'hdlr' come first in every file seen.
    while (in.position() + 8 <= end) {
      QTAtomRef c;
      if (!ReadAtomHeader(in, end, c)) return fail("atom passes 'mdia'");
      bool ok = true;
      if (c.type == fourcc("mdhd"))
        ok = readMdhd(in, t);
      else if (c.type == fourcc("hdlr"))
        ok = readHdlr(in, c.end, t);
      else if (c.type == fourcc("minf"))
        ok = readMinfTwice(in, c, t);
      if (!ok) return false;
      in.seek(c.end);
    }
    return true;
  }

  // The media header may follow 'stbl' inside 'minf'; the kind is found
  // first so that sample descriptions are read by the kind of their track.
  bool readMinfTwice(QTReader& in, const QTAtomRef& minf, QTTrack& t) {
    const size_t body = in.position();
    while (in.position() + 8 <= minf.end) {
      QTAtomRef c;
      if (!ReadAtomHeader(in, minf.end, c)) return fail("atom passes 'minf'");
      if (c.type == fourcc("vmhd")) t.kind = TrackKind::Video;
      if (c.type == fourcc("smhd")) t.kind = TrackKind::Sound;
      if (c.type == fourcc("gmhd") || c.type == fourcc("hmhd") || c.type == fourcc("nmhd"))
        t.kind = TrackKind::BaseMedia;
      in.seek(c.end);
    }
    // Back to the first child for the full pass; readMinf then sees the same atoms with t.kind
    // known.
    in.seek(body);
    return readMinf(in, minf.end, t);
  }

  // Atoms not named here are skipped by their size. Fewer than 8 bytes left over at the end are
  // ignored, since no header fits in them.
  bool readTrak(QTReader& in, size_t end, QTTrack& t) {
    while (in.position() + 8 <= end) {
      QTAtomRef c;
      if (!ReadAtomHeader(in, end, c)) return fail("atom passes 'trak'");
      bool ok = true;
      if (c.type == fourcc("tkhd"))
        ok = readTkhd(in, t);
      else if (c.type == fourcc("mdia"))
        ok = readMdia(in, c.end, t);
      else if (c.type == fourcc("tref"))
        ok = readTref(in, c.end, t);
      else if (c.type == fourcc("edts")) {
        while (ok && in.position() + 8 <= c.end) {
          QTAtomRef e;
          if (!ReadAtomHeader(in, c.end, e)) {
            ok = fail("atom passes 'edts'");
            break;
          }
          if (e.type == fourcc("elst")) ok = readElst(in, e.end, t);
          in.seek(e.end);
        }
      }
      if (!ok) return false;
      in.seek(c.end);
    }
    return true;
  }
};

}  // namespace

// Tracks are appended to those already in the movie, and tracks read before a failure remain, so
// the caller should start with an empty movie and not use it when this returns false.
bool QTMovie::Read(QTReader& in, size_t end, std::string& error) {
  Parser p{error};
  while (in.position() + 8 <= end) {
    QTAtomRef c;
    if (!ReadAtomHeader(in, end, c)) return p.fail("atom passes 'moov'");
    if (c.type == fourcc("mvhd")) {
      const uint8_t version = in.Get8();
      in.skip(3);
      if (version == 1) {
        in.skip(16);
        timeScale = in.Get32();
        duration = uint32_t(std::min<uint64_t>(in.Get64(), 0xFFFFFFFFu));
      } else {
        in.skip(8);
        timeScale = in.Get32();
        duration = in.Get32();
      }
      if (!in.ok()) return p.fail("'mvhd' is cut short");
    } else if (c.type == fourcc("trak")) {
      // Tracks past the limit are skipped without an error. The test also keeps AddTrack from
      // handing back the last track, which a further read would overwrite.
      if (tracks.size() < kMaxTracks) {
        QTTrack* t = AddTrack();
        if (!p.readTrak(in, c.end, *t)) return false;
      }
    }
    in.seek(c.end);
  }
  return in.ok() || p.fail("'moov' is cut short");
}

}  // namespace qt
