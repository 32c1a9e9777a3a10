/*
 * Turns the indexes of an AVI file into lists of chunk positions and checks them against the
 * stream headers, without walking the movie data itself. parseAvi walks the top-level chunks;
 * parseHdrl passes stream lists to parseStrl, which fills a ParsedStream and reads its OpenDML
 * index. Only when neither stream got chunks that way does readIdx1 use the older index, relying
 * on the stream numbers and movie list position the walk gathered. Parser holds that state and the
 * first error, and its methods return false to stop. The picture and audio checks come last
 * because they need headers and chunks together.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "AviFormat.h"
#include "VideoModeTable.h"

namespace tffa::avi {

const VideoCoding* codingForMemoryFormat(int memoryFormat) {
  for (const VideoCoding& c : kVideoCodings)
    if (c.memoryFormat == memoryFormat) return &c;
  return nullptr;
}

int memoryFormatForCoding(UINT32 compression, UINT16 bitCount) {
  // A nonzero compression decides alone, so YUY2 with an odd bit count still gives 2. The bit
  // count matters only for compression 0, where 32 gives 6 and 24 gives 9.
  for (const VideoCoding& c : kVideoCodings)
    if (c.compression == compression && (compression != 0 || c.bitCount == bitCount)) return c.memoryFormat;
  return 10;
}

namespace {

struct Parser {
  ByteSource& src;
  UINT64 fileSize;
  const char* error = nullptr;
  int streamCount = 0;
  int videoNumber = -1, audioNumber = -1;
  // moviAt is the offset of the list's type, 8 bytes past its header, while idx1At is the offset
  // of the chunk header. Zero can mean "not found" because the RIFF header occupies the start of
  // the file.
  UINT64 moviAt = 0, idx1At = 0;
  UINT32 idx1Size = 0;
  bool haveIdx1 = false;

  bool fail(const char* why) {
    // The first reason wins, so a caller that fails in turn cannot replace the more exact message
    // from deeper down.
    if (error == nullptr) error = why;
    return false;
  }

  bool read(UINT64 offset, void* out, DWORD n) { return src.read(offset, out, n) == n; }

  // Calls visit(id, body offset, body size) for each chunk in [pos, end);
  // a chunk that claims more than its parent holds ends the walk with an error.
  template <class Visit>
  bool walk(UINT64 pos, UINT64 end, Visit visit) {
    // Fewer than 8 bytes left cannot hold a chunk header and are ignored. The condition also keeps
    // body at or below end, so the subtraction below cannot wrap.
    while (pos + 8 <= end) {
      BYTE head[8];
      if (!read(pos, head, 8)) return fail("cut chunk header");
      UINT32 id, size;
      std::memcpy(&id, head, 4);
      std::memcpy(&size, head + 4, 4);
      const UINT64 body = pos + 8;
      if (UINT64(size) > end - body) {
        // The movie data of a cut capture may run past the end; headers may not.
        if (id == fourcc("LIST") || id == fourcc("JUNK")) {
          BYTE type[4];
          // The walk ends in success without visiting this list, so moviAt stays unset and no
          // later idx1 is seen; such a file can be read only through OpenDML indexes in its
          // headers.
          if (id == fourcc("LIST") && read(body, type, 4) && std::memcmp(type, "movi", 4) == 0) return true;
        }
        return fail("chunk larger than what holds it");
      }
      // A visitor may return false without setting an error, which parseStrl uses to leave a list
      // early.
      if (!visit(id, body, size)) return false;
      // Chunks are padded to an even length that the size field leaves out: a body at 20 with size
      // 5 puts the next header at 26.
      pos = body + size + (size & 1);
    }
    return true;
  }

  // Appends one index's entries to the stream in index order. The caller has already read the
  // header h from body; size is the whole index content, header included.
  bool readStandardIndex(UINT64 body, UINT32 size, const StandardIndexHeader& h, ParsedStream& s) {
    if (h.longsPerEntry != 2 || h.indexType != kIndexOfChunks) return fail("bad standard index header");
    if (size < sizeof h || h.entriesInUse > (size - sizeof h) / sizeof(StandardIndexEntry))
      return fail("index entries beyond their chunk");
    // Counts the chunks gathered from earlier indexes too, so the limit holds for the stream as a
    // whole.
    if (s.chunks.size() + h.entriesInUse > kMaxChunks) return fail("too many index entries");
    std::vector<StandardIndexEntry> entries(h.entriesInUse);
    if (h.entriesInUse != 0 &&
        !read(body + sizeof h, entries.data(), DWORD(entries.size() * sizeof entries[0])))
      return fail("cut index");
    for (const StandardIndexEntry& e : entries) {
      // Bit 31 only marks a frame that is not a key frame: 0x80000400 is a chunk of 0x400 bytes.
      const UINT32 n = e.size & 0x7FFFFFFFu;
      const UINT64 at = h.baseOffset + e.offset;
      // The first test catches a sum that wrapped past 64 bits, and the second keeps fileSize - at
      // from wrapping in the third.
      if (at < h.baseOffset || at > fileSize || n > fileSize - at)
        return fail("index entry outside the file");
      s.chunks.push_back({at, n});
    }
    return true;
  }

  bool readIndexes(UINT64 body, UINT32 size, ParsedStream& s) {
    SuperIndexHeader h;
    if (size < sizeof h || !read(body, &h, sizeof h)) return fail("short index header");
    // Both index headers are 24 bytes and agree up to the chunk id, so the type can be tested
    // through either one and the size check above serves for both.
    if (h.indexType == kIndexOfChunks) {
      StandardIndexHeader sh;
      if (!read(body, &sh, sizeof sh)) return fail("short index header");
      return readStandardIndex(body, size, sh, s);
    }
    if (h.indexType != kIndexOfIndexes || h.longsPerEntry != 4) return fail("bad super index header");
    if (h.entriesInUse > (size - sizeof h) / sizeof(SuperIndexEntry))
      return fail("super index entries beyond their chunk");
    // The count was checked against the chunk size first, so a false count cannot force a huge
    // allocation.
    std::vector<SuperIndexEntry> entries(h.entriesInUse);
    if (h.entriesInUse != 0 &&
        !read(body + sizeof h, entries.data(), DWORD(entries.size() * sizeof entries[0])))
      return fail("cut super index");
    // Size the list from the entry counts first, then read each index.
    size_t total = 0;
    // Super index offsets point at the chunk header, so the index header starts 8 bytes further
    // on. The size is taken from that chunk rather than from the super index entry. Entries that
    // repeat an index are counted again each time, which keeps their sum under the limit as well.
    for (const SuperIndexEntry& e : entries) {
      BYTE head[8];
      StandardIndexHeader sh;
      if (e.offset > fileSize || fileSize - e.offset < 8 + sizeof sh) return fail("index outside the file");
      if (!read(e.offset, head, 8) || !read(e.offset + 8, &sh, sizeof sh)) return fail("cut index");
      UINT32 chunkSize;
      std::memcpy(&chunkSize, head + 4, 4);
      if (chunkSize < sizeof sh || chunkSize > fileSize - e.offset - 8)
        return fail("index chunk outside the file");
      if (sh.entriesInUse > (chunkSize - sizeof sh) / sizeof(StandardIndexEntry))
        return fail("index entries beyond their chunk");
      total += sh.entriesInUse;
      if (total > kMaxChunks) return fail("too many index entries");
    }
    s.chunks.reserve(s.chunks.size() + total);
    for (const SuperIndexEntry& e : entries) {
      UINT32 chunkSize;
      StandardIndexHeader sh;
      if (!read(e.offset + 4, &chunkSize, 4) || !read(e.offset + 8, &sh, sizeof sh)) return fail("cut index");
      // Accepts only an index of chunks, so a super index that points at another super index fails
      // here instead of nesting.
      if (!readStandardIndex(e.offset + 8, chunkSize, sh, s)) return false;
    }
    return true;
  }

  // Reads one stream list. The header must come before the format and the index, since both are
  // ignored until stream is set; the index itself is read after the walk.
  bool parseStrl(UINT64 pos, UINT64 end, ParsedAvi& out) {
    ParsedStream* stream = nullptr;
    UINT64 indexAt = 0;
    UINT32 indexSize = 0;
    bool haveIndex = false;
    AviStreamHeader header{};
    bool ok = walk(pos, end, [&](UINT32 id, UINT64 body, UINT32 size) {
      if (id == fourcc("strh")) {
        // 48 bytes reach through sampleSize; a header without the frame rectangle leaves that
        // field zero.
        if (size < 48) return fail("short stream header");
        if (!read(body, &header, std::min<DWORD>(size, sizeof header))) return fail("cut stream header");
        // Streams that are skipped still take a number, because chunk ids count all of them: with
        // video, another type, then audio, the audio chunks are "02wb".
        const int number = streamCount++;
        if (std::memcmp(header.type, "vids", 4) == 0 && !out.video.present) {
          stream = &out.video;
          videoNumber = number;
        } else if (std::memcmp(header.type, "auds", 4) == 0 && !out.audio.present) {
          stream = &out.audio;
          audioNumber = number;
        } else {
          return false;  // another stream type: the list is left unread
        }
        stream->present = true;
        stream->header = header;
      } else if (id == fourcc("strf") && stream != nullptr) {
        if (stream == &out.video) {
          if (size < sizeof(BitmapHeader) || !read(body, &stream->video, sizeof(BitmapHeader)))
            return fail("short video format");
        } else {
          // The 16-byte form ends before extraSize, which then stays zero.
          if (size < 16 || !read(body, &stream->audio, std::min<DWORD>(size, sizeof(AudioFormat))))
            return fail("short audio format");
        }
      } else if (id == fourcc("indx") && stream != nullptr) {
        indexAt = body;
        indexSize = size;
        haveIndex = true;
      }
      return true;
    });
    // False with no error means a skipped stream, which does not fail the file.
    if (!ok && error != nullptr) return false;
    if (stream != nullptr && haveIndex) return readIndexes(indexAt, indexSize, *stream);
    return true;
  }

  // The AVI 1.0 index, for files without OpenDML indexes. Its offsets count
  // from the "movi" list's type, or in some files from the file's start.
  bool readIdx1(ParsedAvi& out) {
    const UINT32 count = idx1Size / 16;
    if (count > kMaxChunks) return fail("too many index entries");
    struct Entry {
      char id[4];
      UINT32 flags, offset, size;
    };
    static_assert(sizeof(Entry) == 16);
    std::vector<Entry> entries(count);
    if (count != 0 && !read(idx1At + 8, entries.data(), count * 16)) return fail("cut index");
    UINT64 base = moviAt;
    bool baseKnown = false;
    for (const Entry& e : entries) {
      // Entries without a stream number, such as "rec " lists, are passed over. The BYTE cast
      // matters because isdigit is undefined for negative values.
      if (!std::isdigit(BYTE(e.id[0])) || !std::isdigit(BYTE(e.id[1]))) continue;
      const int number = (e.id[0] - '0') * 10 + (e.id[1] - '0');
      ParsedStream* s = nullptr;
      // The last letter is left open for video, so both "00db" and "00dc" match.
      if (number == videoNumber && e.id[2] == 'd')
        s = &out.video;
      else if (number == audioNumber && e.id[2] == 'w' && e.id[3] == 'b')
        s = &out.audio;
      if (s == nullptr) continue;
      // The first entry that belongs to a chosen stream settles the base for all, by looking for
      // its id at both places. With moviAt at 2000 and a chunk header at 2004, the offset is 4 or
      // 2004, and either way the data starts at 2012.
      if (!baseKnown) {
        char at[4];
        if (read(moviAt + e.offset, at, 4) && std::memcmp(at, e.id, 4) == 0)
          base = moviAt;
        else if (read(e.offset, at, 4) && std::memcmp(at, e.id, 4) == 0)
          base = 0;
        else
          return fail("index does not point at its chunks");
        baseKnown = true;
      }
      const UINT64 pos = base + e.offset + 8;
      const UINT32 n = e.size & 0x7FFFFFFFu;
      if (pos > fileSize || n > fileSize - pos) return fail("index entry outside the file");
      s->chunks.push_back({pos, n});
    }
    return true;
  }

  bool parseHdrl(UINT64 pos, UINT64 end, ParsedAvi& out) {
    return walk(pos, end, [&](UINT32 id, UINT64 body, UINT32 size) {
      if (id == fourcc("avih")) {
        if (size < sizeof out.main || !read(body, &out.main, sizeof out.main))
          return fail("short main header");
      } else if (id == fourcc("LIST") && size >= 4) {
        BYTE type[4];
        if (!read(body, type, 4)) return fail("cut list");
        if (std::memcmp(type, "strl", 4) == 0) return parseStrl(body + 4, body + size, out);
        if (std::memcmp(type, "odml", 4) == 0) {
          return walk(body + 4, body + size, [&](UINT32 sub, UINT64 at, UINT32 n) {
            // Without this chunk totalFrames stays 0.
            if (sub == fourcc("dmlh") && n >= 4 && !read(at, &out.totalFrames, 4)) return fail("cut dmlh");
            return true;
          });
        }
      }
      return true;
    });
  }
};

}  // namespace

bool parseAvi(ByteSource& source, ParsedAvi& out, const char** error) {
  // Clears earlier results; after a failure, out may be partly filled.
  out = ParsedAvi{};
  Parser p{source, source.size()};
  auto done = [&](bool ok) {
    if (error != nullptr) *error = ok ? nullptr : (p.error != nullptr ? p.error : "not an AVI file");
    return ok;
  };
  BYTE head[12];
  if (!p.read(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "AVI ", 4) != 0)
    return done(p.fail("not a RIFF AVI file"));
  UINT32 riffSize;
  std::memcpy(&riffSize, head + 4, 4);
  // Only the first RIFF segment is walked. Chunks in later segments are reached through the super
  // index, whose offsets are checked against the file size instead. Widening before adding 8 keeps
  // a size near 4 GB from wrapping.
  const UINT64 end = std::min<UINT64>(p.fileSize, UINT64(riffSize) + 8);
  bool haveHeader = false;
  const bool walked = p.walk(12, end, [&](UINT32 id, UINT64 body, UINT32 size) {
    if (id == fourcc("idx1") && !p.haveIdx1) {
      p.haveIdx1 = true;
      p.idx1At = body - 8;
      p.idx1Size = size;
    }
    if (id != fourcc("LIST") || size < 4) return true;
    BYTE type[4];
    if (!p.read(body, type, 4)) return p.fail("cut list");
    if (std::memcmp(type, "movi", 4) == 0 && p.moviAt == 0) p.moviAt = body;
    if (std::memcmp(type, "hdrl", 4) == 0 && !haveHeader) {
      haveHeader = true;
      return p.parseHdrl(body + 4, body + size, out);
    }
    return true;
  });
  if (!walked) return done(false);
  if (!haveHeader) return done(p.fail("no header list"));
  // A single stream with an OpenDML index is enough to bypass idx1, even if the other stream has
  // none.
  if (out.video.chunks.empty() && out.audio.chunks.empty() && p.haveIdx1 && p.moviAt != 0 && !p.readIdx1(out))
    return done(false);
  if (out.video.present) {
    const BitmapHeader& v = out.video.video;
    // Known codings are sized from their geometry (writers disagree on the
    // image size of v210, whose lines are padded to 48 pixels); others from the header.
    UINT64 bytes = v.sizeImage;
    const int format = memoryFormatForCoding(v.compression, v.bitCount);
    // A negative height marks a top-down picture. It is widened before negation because the
    // smallest INT32 has no positive 32-bit counterpart.
    const INT64 height = v.height < 0 ? -INT64(v.height) : INT64(v.height);
    if (format != 10) {
      // Within the largest frame at 4 bytes a pixel before the 32-bit sizing runs.
      const bool sane = v.width > 0 && height > 0 && UINT64(v.width) * UINT64(height) * 4 <= kMaxFrameBytes;
      // Zero stands for an impossible geometry and is turned away by the range check below. A 1920
      // by 1080 picture counts as 8,294,400 bytes against the limit of 268,435,456.
      bytes = sane ? frameBytesByMemoryFormat(format, v.width, int(height)) : 0;
    } else {
      const UINT64 picture =
          v.width > 0 && height > 0 ? UINT64(v.width) * UINT64(height) * v.bitCount / 8 : 0;
      // Uncompressed pictures of other depths: the image size must hold them.
      if (v.compression == 0 && (picture == 0 || (bytes != 0 && bytes < picture)))
        return done(p.fail("image size does not hold the picture"));
      // A header may leave the image size at zero; a 640 by 480 picture at 16 bits then counts as
      // 614,400 bytes.
      if (bytes == 0) bytes = picture;
    }
    if (bytes == 0 || bytes > kMaxFrameBytes) return done(p.fail("video frame size out of range"));
    // The size reported to callers is the main header's: it must be the
    // picture the frames hold.
    if (UINT64(out.main.width) != UINT64(INT64(v.width)) || UINT64(out.main.height) != UINT64(height))
      return done(p.fail("main header and video format differ in picture size"));
    // A frame is read at that size from each chunk: every frame chunk must
    // hold it, or the headers describe a picture the stream does not carry.
    for (const ChunkPosition& c : out.video.chunks)
      if (c.size < bytes) return done(p.fail("a frame chunk does not hold the picture the headers describe"));
    out.frameBytes = UINT32(bytes);
  }
  if (out.audio.present) {
    const AudioFormat& a = out.audio.audio;
    // Leaves whole-byte samples of 8, 16, 24 or 32 bits.
    if (a.channels == 0 || a.bitsPerSample < 8 || a.bitsPerSample % 8 != 0 || a.bitsPerSample > 32)
      return done(p.fail("audio format this library cannot read"));
  }
  if (out.video.chunks.empty() && out.audio.chunks.empty()) return done(p.fail("no stream has an index"));
  return done(true);
}

}  // namespace tffa::avi
