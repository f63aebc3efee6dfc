// The one streaming decoder: every codec, fed and drained in small pieces.
#include <gtest/gtest.h>

#include "decompress/samples.h"
#include "decompress/stream.h"

#include <lz4.h>
#include <zlib.h>

namespace {

// step keeps the last decodeStep result, starting at More. out gathers every byte made across all
// calls.
struct Fed {
    Step step = Step::More;
    ByteVec out;
    std::string message;
};

// Feeds `input` through decodeStep `inPiece` bytes at a time into rooms of
// `outPiece` bytes, until the stream ends, fails or stops moving.
Fed feed(Codec codec, const ByteVec& input, size_t inPiece, size_t outPiece, const DecoderOptions& options = {}) {
    StreamDecoder d;
    Fed f;
    // A decoder that fails to start is reported as Error, carrying its message.
    if (!startDecoder(&d, codec, options)) {
        f.step = Step::Error;
        f.message = d.message;
        return f;
    }
    std::vector<uint8_t> room(outPiece);
    size_t at = 0;
    for (;;) {
        // n clamps the last piece. The final flag is passed exactly when this piece reaches the
        // end of the input.
        size_t n = std::min(inPiece, input.size() - at), used = 0, made = 0;
        f.step = decodeStep(&d, input.data() + at, n, room.data(), room.size(), &used, &made, at + n == input.size());
        // at advances only by what the decoder used, so unused bytes are offered again on the next
        // call.
        at += used;
        f.out.insert(f.out.end(), room.begin(), room.begin() + (long)made);
        if (f.step != Step::More) break;
        // A stream cut short can keep returning More without moving. This stops the loop once all
        // input is offered and nothing is used or made, leaving step at More.
        if (used == 0 && made == 0 && at == input.size()) break;
    }
    f.message = d.message;
    return f;
}

// The command gets redirections so that it reads "in" and writes "out", which is what compressWith
// returns.
ByteVec packWith(const std::string& command, const ByteVec& data) { return compressWith(command + " < in > out", data); }

ByteVec zlibWrapped(const ByteVec& data, int windowBits) {
    z_stream z{};
    // With zlib, windowBits 15 gives a zlib header and trailer, and -15 gives raw deflate with
    // neither.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound covers the worst case for the input, so one deflate call with Z_FINISH can
    // finish. The 64 bytes are extra slack.
    ByteVec out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer is trimmed to the bytes deflate actually wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

// Each codec gives back the bytes whatever the sizes of the pieces; a stream
// cut short never ends, and a damaged one never ends as if it were whole.
TEST(StreamDecoder, EveryCodecInPieces) {
    ByteVec plain = sampleContent(3000, 20000);
    // A raw LZ4 block without a frame does not record its decoded size, so blockSize tells the
    // decoder.
    ByteVec lz4Block(LZ4_compressBound((int)plain.size()));
    lz4Block.resize(LZ4_compress_default((const char*)plain.data(), (char*)lz4Block.data(), (int)plain.size(),
                                         (int)lz4Block.size()));
    DecoderOptions blockOptions;
    blockOptions.blockSize = plain.size();
    struct Case {
        const char* name;
        Codec codec;
        ByteVec packed;
        DecoderOptions options;
    } cases[] = {
        {"gzip", Codec::Gzip, packWith("gzip -c", plain), {}},
        {"zlib", Codec::Zlib, zlibWrapped(plain, 15), {}},
        {"deflate", Codec::Deflate, zlibWrapped(plain, -15), {}},
        {"bzip2", Codec::Bzip2, packWith("bzip2 -c", plain), {}},
        {"xz", Codec::Xz, packWith("xz -c", plain), {}},
        {"lzma", Codec::XzOrLzma, packWith("xz --format=lzma -c", plain), {}},
        {"zstd", Codec::Zstd, packWith("zstd -q -c", plain), {}},
        {"brotli", Codec::Brotli, packWith("brotli -c", plain), {}},
        {"lz4 frame", Codec::Lz4Frame, packWith("lz4 -q -c", plain), {}},
        {"lz4 block", Codec::Lz4Block, lz4Block, blockOptions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.packed.empty());
        // The piece sizes are: one input byte into 7-byte rooms, an odd 4093-byte input into
        // 1-byte rooms, and 1 MiB for both, so the whole stream goes in one call.
        for (auto [inPiece, outPiece] : {std::pair<size_t, size_t>{1, 7}, {4093, 1}, {1u << 20, 1u << 20}}) {
            SCOPED_TRACE(std::to_string(inPiece) + "/" + std::to_string(outPiece));
            if (c.codec == Codec::Lz4Block && outPiece == 1 && inPiece < c.packed.size()) continue;  // slow, same path as 1/7
            Fed f = feed(c.codec, c.packed, inPiece, outPiece, c.options);
            EXPECT_EQ(f.step, Step::End) << f.message;
            EXPECT_TRUE(f.out == plain) << f.out.size();
        }
        ByteVec cut(c.packed.begin(), c.packed.begin() + (long)c.packed.size() / 2);
        // Half a stream must never reach End, whatever it produced.
        EXPECT_NE(feed(c.codec, cut, 512, 4096, c.options).step, Step::End);
        ByteVec damaged = c.packed;
        // Sixteen bytes from one third of the way in are flipped with 0xA5.
        for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 16; i++) damaged[i] ^= 0xA5;
        Fed bad = feed(c.codec, damaged, 512, 4096, c.options);
        // A codec with no check may still reach End on damage, so only End together with the exact
        // plain bytes counts as failure.
        EXPECT_FALSE(bad.step == Step::End && bad.out == plain);
    }
}

// An LZ4 block decoded whole says how many bytes it made and refuses one
// that holds more than the room; the prefix form decodes just the room.
// A linked block decodes only with the output before it as its dictionary.
TEST(StreamDecoder, Lz4BlocksWholeOrPrefixAndLinked) {
    // Every 97th byte of the copy has bit 0x20 flipped, so the second block is mostly matches into
    // the first.
    ByteVec first = sampleContent(800, 4000), second = first;   // the second copies the first
    for (size_t i = 0; i < second.size(); i += 97) second[i] ^= 0x20;
    ByteVec both = concat(first, second);
    ByteVec packed(LZ4_compressBound((int)both.size()));
    LZ4_stream_t* stream = LZ4_createStream();
    // Both blocks are compressed from one contiguous buffer through one stream, so the second
    // block's matches reach back into the first.
    int firstSize = LZ4_compress_fast_continue(stream, (const char*)both.data(), (char*)packed.data(), (int)first.size(),
                                               (int)packed.size(), 1);
    // block1 is copied out before the second call reuses packed.
    ByteVec block1(packed.begin(), packed.begin() + firstSize);
    int secondSize = LZ4_compress_fast_continue(stream, (const char*)both.data() + first.size(), (char*)packed.data(),
                                                (int)second.size(), (int)packed.size(), 1);
    ByteVec block2(packed.begin(), packed.begin() + secondSize);
    LZ4_freeStream(stream);

    // The room is 16 bytes larger than blockSize and filled with 0xEE, so any bytes made beyond
    // the stated size would show in the result.
    auto decode = [](const ByteVec& block, uint64_t size, bool whole, const ByteVec* dictionary, Step* step) {
        DecoderOptions options;
        options.blockSize = size;
        options.wholeBlock = whole;
        if (dictionary) options.dictionary = dictionary->data(), options.dictionaryLength = dictionary->size();
        StreamDecoder d;
        EXPECT_TRUE(startDecoder(&d, Codec::Lz4Block, options));
        ByteVec out(size + 16, 0xEE);
        size_t used = 0, made = 0;
        *step = decodeStep(&d, block.data(), block.size(), out.data(), out.size(), &used, &made, true);
        out.resize(made);
        return out;
    };
    Step step;
    // The stated size is 1000 bytes too large. In the whole form that still succeeds and yields
    // exactly the bytes the block holds.
    EXPECT_TRUE(decode(block1, first.size() + 1000, true, nullptr, &step) == first);
    EXPECT_EQ(step, Step::End);
    // A size one byte short of the block's content makes the whole form fail.
    decode(block1, first.size() - 1, true, nullptr, &step);
    EXPECT_EQ(step, Step::Error);
    ByteVec head(first.begin(), first.begin() + 100);
    // In the prefix form, a size of 100 decodes only the first 100 bytes and ends.
    EXPECT_TRUE(decode(block1, 100, false, nullptr, &step) == head);
    EXPECT_EQ(step, Step::End);

    EXPECT_TRUE(decode(block2, second.size(), true, &first, &step) == second);
    EXPECT_EQ(step, Step::End);
    // More than the 64 KiB a block reaches back: only the last of it counts.
    ByteVec longer = concat(ByteVec(100000, 0x55), first);
    EXPECT_TRUE(decode(block2, second.size(), true, &longer, &step) == second);
    EXPECT_EQ(step, Step::End);
    ByteVec unrelated(first.size(), 0);
    Step without, wrong;
    ByteVec a = decode(block2, second.size(), true, nullptr, &without), b = decode(block2, second.size(), true, &unrelated, &wrong);
    // Without the first block as dictionary, or with a zero-filled one, the linked block must not
    // decode cleanly to the right bytes.
    EXPECT_FALSE(without == Step::End && a == second);
    EXPECT_FALSE(wrong == Step::End && b == second);
}

// decodeAll: one stream into a sink, every input byte shown once to the
// input hook, zstd frames one after the other, a sink that says stop.
TEST(StreamDecoder, DecodeAllFeedsTheSinkAndTheInputHook) {
    ByteVec a = sampleContent(500, 3000), b = sampleContent(700, 5000);
    // Two zstd frames back to back must decode as one stream, with no reset between them.
    ByteVec frames = concat(packWith("zstd -q -c", a), packWith("zstd -q -c", b));
    StreamDecoder d;
    ASSERT_TRUE(startDecoder(&d, Codec::Zstd));
    ByteVec out, seen;
    size_t largest = 0;
    DecodeRun run = decodeAll(
        &d, frames.data(), frames.size(),
        [&](const uint8_t* p, size_t n) {
            largest = std::max(largest, n);
            out.insert(out.end(), p, p + n);
            return true;
        },
        1000, [&](const uint8_t* p, size_t n) { seen.insert(seen.end(), p, p + n); });
    EXPECT_EQ(run.step, Step::End);
    EXPECT_FALSE(run.stopped);
    EXPECT_EQ(run.consumed, frames.size());
    EXPECT_EQ(run.produced, a.size() + b.size());
    EXPECT_TRUE(out == concat(a, b));
    EXPECT_TRUE(seen == frames);
    EXPECT_LE(largest, 1000u);

    StreamDecoder x;
    ASSERT_TRUE(startDecoder(&x, Codec::Xz));
    ByteVec packed = packWith("xz -c", a);
    size_t calls = 0;
    // The sink returns true once and false on its second call. With 100-byte pieces that stops the
    // run after 2 calls and 200 bytes.
    run = decodeAll(&x, packed.data(), packed.size(), [&](const uint8_t*, size_t) { return ++calls < 2; }, 100);
    EXPECT_TRUE(run.stopped);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(run.produced, 200u);

    StreamDecoder c;
    ASSERT_TRUE(startDecoder(&c, Codec::Bzip2));
    ByteVec cut = packWith("bzip2 -c", a);
    // The last 10 bytes are dropped, so the bzip2 stream never ends. The run reports More after
    // using every byte.
    cut.resize(cut.size() - 10);
    run = decodeAll(&c, cut.data(), cut.size(), [](const uint8_t*, size_t) { return true; });
    EXPECT_EQ(run.step, Step::More);
    EXPECT_EQ(run.consumed, cut.size());
}

// decodeInto: a stream that fills its room exactly still ends; one byte more
// than the room is a stop, not a cut; a corrupt stream is an error. Across
// the kinds of stream a chunked container holds (xz, concatenated).
TEST(StreamDecoder, DecodeIntoFillsTheRoomAndNoMore) {
    ByteVec a = sampleContent(900, 4000), b = sampleContent(300, 7000);
    struct Case {
        const char* label;
        ByteVec packed, plain;
    } cases[] = {{"one stream", packWith("xz -c", a), a},
                 {"two streams", concat(packWith("xz -c", a), packWith("xz -c", b)), concat(a, b)}};
    for (const Case& c : cases) {
        DecoderOptions options;
        // concatenated lets the xz decoder go on into a second stream after the first ends.
        options.concatenated = true;
        // Three rooms are tried: exactly the plain size, 100 bytes more, and one byte short.
        for (uint64_t room : {(uint64_t)c.plain.size(), (uint64_t)c.plain.size() + 100, (uint64_t)c.plain.size() - 1}) {
            StreamDecoder d;
            ASSERT_TRUE(startDecoder(&d, Codec::Xz, options));
            // A sentinel byte sits just past the room, to catch any write beyond it.
            ByteVec out(room + 1, 0xEE);
            DecodeRun run = decodeInto(&d, c.packed.data(), c.packed.size(), out.data(), room);
            bool fits = room >= c.plain.size();
            EXPECT_EQ(run.stopped, !fits) << c.label << " room " << room;
            EXPECT_EQ(out[room], 0xEE) << c.label << ": written past the room";
            if (fits) {
                EXPECT_EQ(run.step, Step::End) << c.label;
                EXPECT_EQ(run.consumed, c.packed.size()) << c.label;
                EXPECT_EQ(run.produced, c.plain.size()) << c.label;
                EXPECT_TRUE(ByteVec(out.begin(), out.begin() + (long)run.produced) == c.plain) << c.label;
            } else {
                // When the room is short, the run stops with the room full rather than reporting a
                // cut stream.
                EXPECT_EQ(run.produced, room) << c.label;
            }
        }
    }
    ByteVec bad = packWith("xz -c", a);
    // One byte in the middle is flipped, which must surface as Error rather than a stop.
    bad[bad.size() / 2] ^= 0x55;
    StreamDecoder d;
    ASSERT_TRUE(startDecoder(&d, Codec::Xz));
    ByteVec out(a.size());
    DecodeRun run = decodeInto(&d, bad.data(), bad.size(), out.data(), out.size());
    EXPECT_EQ(run.step, Step::Error);
    EXPECT_FALSE(run.stopped);
}

// Start failures name their cause; a gzip decoder reset takes the next member.
TEST(StreamDecoder, StartFailuresAndMembers) {
    StreamDecoder d;
    // An LZMA properties byte encodes (pb*5+lp)*9+lc, whose largest value is 224, so 0xFF cannot
    // be valid.
    uint8_t badProperties[5] = {0xFF, 0, 0, 0, 0};
    DecoderOptions options;
    options.properties = badProperties;
    EXPECT_FALSE(startDecoder(&d, Codec::Lzma1, options));
    EXPECT_EQ(d.message, "LZMA properties not valid");

    ByteVec one = bytesOf("first member\n"), two = bytesOf("second member\n");
    ByteVec members = concat(packWith("gzip -c", one), packWith("gzip -c", two));
    ASSERT_TRUE(startDecoder(&d, Codec::Gzip));
    ByteVec out;
    auto sink = [&](const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    };
    // decodeAll ends at the end of the first gzip member. first.consumed then marks where the
    // second member starts.
    DecodeRun first = decodeAll(&d, members.data(), members.size(), sink);
    ASSERT_EQ(first.step, Step::End);
    EXPECT_TRUE(out == one);
    // After the reset, the same decoder takes the second member from that offset and appends its
    // bytes to out.
    resetDecoder(&d);
    DecodeRun second = decodeAll(&d, members.data() + first.consumed, members.size() - first.consumed, sink);
    EXPECT_EQ(second.step, Step::End);
    EXPECT_TRUE(out == concat(one, two));
}
