// Machine-readable output (--json), --help and --version.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "driver/driver.h"
#include "support/support.h"

namespace {

const std::string kSource = TARVOK_SOURCE_DIR;
const std::string kSchema = kSource + "/doc/tarvok-json.schema.json";

std::string textOf(const std::string& path) {
    ByteVec b = readFile(path);
    return std::string(b.begin(), b.end());
}

std::string jsonString(const std::string& text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

// Every line of `ndjson` strict JSON and valid against the schema (checked by
// Python's jsonschema); the number of documents, or -1.
int validDocuments(const std::string& ndjson) {
    std::string dir = makeTempDir();
    writeFile(dir + "/out.json", ndjson);
    std::string count = dir + "/count";
    if (sh("python3 '" + kSource + "/tests/support/check_ndjson.py' '" + kSchema + "' out.json > count", dir) != 0)
        return -1;
    return std::stoi(textOf(count));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> corpusSeeds() {
    std::vector<std::string> out;
    DIR* d = opendir((kSource + "/fuzz/corpus").c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') out.push_back(kSource + "/fuzz/corpus/" + e->d_name);
    if (d) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int statusOf(const std::string& document) {
    std::smatch m;
    return std::regex_search(document, m, std::regex("\"status\":([0-9]+)\\}$")) ? std::stoi(m[1]) : -1;
}

}  // namespace

TEST(Json, StringsAreAlwaysValidJson) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain name.img", "\"plain name.img\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\033[0;31mred", "\"\\u001b[0;31mred\""},
        {"Br\xC3\xB6tli \xE2\x9C\x85 \xF0\x9F\x92\xA5", "\"Br\xC3\xB6tli \xE2\x9C\x85 \xF0\x9F\x92\xA5\""},
        // Not UTF-8 (one U+FFFD for each longest start of a sequence that
        // could have been valid): a stray continuation byte, a cut sequence,
        // an overlong form, a surrogate, a code point past U+10FFFF, 0xFF.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"cut\xE2\x9C", "\"cut\xEF\xBF\xBD\""},
        {"\xE2\x9Cx\xF0\x9F\x92", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.out;
}

// Components nest below the last one before them that is less deep; every
// fate carries its own fields, and the document is valid against the schema.
TEST(Json, ComponentsNestByDepthAndMatchTheSchema) {
    std::vector<Component> cs = {
        {"boot", 0, 100, "Android boot image", Fate::Written, "boot", "", 0},
        {"kernel", 4096, 50, "GZIP", Fate::Written, "kernel", "", 1},
        {"Image", 0, 200, "", Fate::Failed, "", "CRC mismatch", 2},
        {"ramdisk", 8192, 20, "", Fate::Refused, "", "name with ..", 1},
        {"deep", 1, 2, "", Fate::Skipped, "", "", 5},
        {"vendor\xFF", 9000, 10, "", Fate::Listed, "", "", 0},
    };
    JsonRun run;
    run.input = "super\nname.img";
    run.sizeKnown = true;
    run.size = 12345;
    run.detectionRan = true;
    run.detection = Detection{1, "Android standard boot image", nullptr, 0, true};
    run.messages = {"a warning", "\xC3"};
    run.status = 1;
    std::string doc = jsonDocument(run, cs);
    EXPECT_EQ(doc,
              "{\"input\":\"super\\nname.img\",\"size\":12345,"
              "\"detection\":{\"type\":1,\"description\":\"Android standard boot image\",\"offset\":null,\"handled\":true},"
              "\"components\":["
              "{\"name\":\"boot\",\"offset\":0,\"size\":100,\"format\":\"Android boot image\",\"fate\":\"written\","
              "\"path\":\"extracted/boot\",\"depth\":0,\"components\":["
              "{\"name\":\"kernel\",\"offset\":4096,\"size\":50,\"format\":\"GZIP\",\"fate\":\"written\","
              "\"path\":\"extracted/kernel\",\"depth\":1,\"components\":["
              "{\"name\":\"Image\",\"offset\":0,\"size\":200,\"format\":null,\"fate\":\"failed\","
              "\"reason\":\"CRC mismatch\",\"depth\":2}]},"
              "{\"name\":\"ramdisk\",\"offset\":8192,\"size\":20,\"format\":null,\"fate\":\"refused\","
              "\"reason\":\"name with ..\",\"depth\":1,\"components\":["
              "{\"name\":\"deep\",\"offset\":1,\"size\":2,\"format\":null,\"fate\":\"skipped\",\"depth\":5}]}]},"
              "{\"name\":\"vendor\xEF\xBF\xBD\",\"offset\":9000,\"size\":10,\"format\":null,\"fate\":\"listed\",\"depth\":0}],"
              "\"messages\":[\"a warning\",\"\xEF\xBF\xBD\"],\"messagesTruncated\":false,\"status\":1}");
    run.detection.hdr = (const uint8_t*)"x";
    run.detectionOffset = 4096;
    std::string withOffset = jsonDocument(run, cs);
    EXPECT_TRUE(contains(withOffset, "\"offset\":4096,\"handled\":true")) << withOffset;
    JsonRun empty;
    empty.input = "missing";
    EXPECT_EQ(validDocuments(doc + "\n" + withOffset + "\n" + jsonDocument(empty, {}) + "\n"), 3);
    // The validator itself refuses what breaks the schema.
    std::string broken = doc;
    broken.replace(broken.find("\"fate\":\"written\""), 16, "\"fate\":\"lost\"");
    EXPECT_EQ(validDocuments(broken + "\n"), -1);
}

// Every seed of the fuzz corpus (one or more of every format), in one
// invocation: one valid document per input, in order, standard output holding
// nothing else; each document's status and messages are those of a run of
// that input alone.
TEST(Json, EveryCorpusSeedGivesTheDocumentOfItsOwnRun) {
    std::vector<std::string> seeds = corpusSeeds();
    ASSERT_GT(seeds.size(), 30u);
    for (const char* verbose : {"-v", "-vv"}) {
        std::vector<std::string> args = {"--json", verbose};
        args.insert(args.end(), seeds.begin(), seeds.end());
        RunResult r = runTarvok(args);
        ASSERT_EQ(r.signal, 0);
        std::vector<std::string> docs = lines(r.out);
        ASSERT_EQ(docs.size(), seeds.size());
        EXPECT_EQ(validDocuments(r.out), (int)seeds.size());
        int firstFailure = 0;
        for (size_t i = 0; i < seeds.size(); i++) {
            const std::string& doc = docs[i];
            EXPECT_EQ(doc.rfind("{\"input\":" + jsonString(seeds[i]) + ",", 0), 0u) << doc;
            RunResult alone = runTarvok({verbose, seeds[i]});
            EXPECT_EQ(statusOf(doc), alone.status) << seeds[i];
            std::string messages = "\"messages\":[";
            std::vector<std::string> errLines = lines(alone.err);
            for (size_t k = 0; k < errLines.size(); k++) messages += (k ? "," : "") + jsonString(errLines[k]);
            EXPECT_TRUE(contains(doc, messages + "],")) << seeds[i] << "\n" << doc << "\n" << alone.err;
            if (!firstFailure) firstFailure = alone.status;
        }
        EXPECT_EQ(r.status, firstFailure);
    }
}

// Extracting many inputs into one directory loses nothing: a name an earlier
// input wrote is taken by the next as _name, so the files are those of the
// runs made one by one.
TEST(Json, ManyInputsExtractWithoutReplacingEachOther) {
    std::vector<std::string> seeds = corpusSeeds();
    std::string together = makeTempDir();
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), seeds.begin(), seeds.end());
    args.push_back("extract");
    RunOptions o;
    o.dir = together;
    RunResult r = runTarvok(args, o);
    EXPECT_EQ(validDocuments(r.out), (int)seeds.size());
    size_t separately = 0;
    for (const std::string& seed : seeds) {
        RunResult alone = runTarvok({seed, "extract"});
        separately += listFiles(alone.dir + "/extracted").size();
    }
    EXPECT_GT(separately, 20u);
    EXPECT_EQ(listFiles(together + "/extracted").size(), separately);

    // Readers report what they write: every file below extracted is named by
    // a component at that path (written, or failed with what was written
    // left there), so the documents account for every output of the run.
    // (Names that are not UTF-8 cannot be told apart from their JSON form and
    // are left out.)
    writeFile(together + "/docs.json", r.out);
    writeFile(together + "/unreported.py",
              std::string("import json, os\n"
                          "written = set()\n"
                          "for line in open('docs.json', encoding='utf-8'):\n"
                          "    for c in json.loads(line)['components']:\n"
                          "        if 'path' in c: written.add(c['path'])\n"
                          "for top, dirs, files in os.walk(b'extracted'):\n"
                          "    for f in files:\n"
                          "        try: path = os.path.join(top, f).decode('utf-8')\n"
                          "        except UnicodeDecodeError: continue\n"
                          "        if path not in written: print(repr(path))\n"));
    ASSERT_EQ(sh("python3 unreported.py > unreported", together), 0);
    EXPECT_EQ(textOf(together + "/unreported"), "");
}

TEST(Json, StatusMessagesAndOddNames) {
    std::string dir = makeTempDir();
    sh("printf hello | gzip > a.gz && mkdir sub && printf 'x' > \"$(printf 'odd\\377\\001name')\"", dir);
    RunOptions o;
    o.dir = dir;
    o.env["QCOLOR"] = "";
    std::string odd = "odd\xFF\x01name";
    RunResult r = runTarvok({"--json", "a.gz", "missing", odd, "sub"}, o);
    std::vector<std::string> docs = lines(r.out);
    ASSERT_EQ(docs.size(), 4u) << r.out;
    EXPECT_EQ(validDocuments(r.out), 4);
    EXPECT_EQ(r.status, 5);  // the first run that failed
    EXPECT_EQ(statusOf(docs[0]), 0);
    EXPECT_TRUE(contains(docs[0], "\"detection\":{\"type\":333,\"description\":\"GZIP\",\"offset\":0,\"handled\":true}"))
        << docs[0];
    EXPECT_FALSE(contains(r.out, "\\u001b")) << r.out;  // colour escapes stay out of the messages
    EXPECT_TRUE(contains(r.err, "\033[")) << r.err;      // but standard error keeps them
    EXPECT_EQ(docs[1], "{\"input\":\"missing\",\"size\":null,\"detection\":null,\"components\":[],"
                       "\"messages\":[\"missing: No such file or directory\"],\"messagesTruncated\":false,\"status\":5}");
    EXPECT_TRUE(contains(docs[2], "{\"input\":\"odd\xEF\xBF\xBD\\u0001name\",\"size\":1,")) << docs[2];
    EXPECT_EQ(statusOf(docs[3]), 7);

    // A listing goes to standard error, as it is.
    sh("tar cf t.tar a.gz", dir);
    RunResult listed = runIn(dir, {"-v", "t.tar"});
    ASSERT_FALSE(listed.out.empty());
    r = runIn(dir, {"--json", "-v", "t.tar"});
    EXPECT_TRUE(contains(r.err, listed.out)) << r.err;
    EXPECT_EQ(validDocuments(r.out), 1);

    // offset= moves the detected structure's place with it.
    sh("head -c 4096 /dev/zero > padded.bin && cat a.gz >> padded.bin", dir);
    r = runTarvok({"--json", "offset=4096", "padded.bin"}, o);
    EXPECT_TRUE(contains(r.out, "\"offset\":4096,\"handled\":true")) << r.out;
}

TEST(Json, NothingButDocumentsAndFailuresNeverEndWithZero) {
    std::string dir = makeTempDir();
    sh("printf hello | gzip > a.gz", dir);
    RunOptions o;
    o.dir = dir;
    // The documents cannot be written.
    EXPECT_EQ(sh("'" + tarvokBinary() + "' --json a.gz > /dev/full 2>err", dir), 1);
    EXPECT_TRUE(contains(textOf(dir + "/err"), "--json"));
    // No input at all, and lz4 mode (standard output is the decoded data).
    RunResult r = runTarvok({"--json"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Need a filename\n");
    // One transfer-list image cannot take several inputs.
    writeFile(dir + "/system.transfer.list", std::string("4\n1\n0\n0\nnew 2,0,1\n"));
    r = runTarvok({"--json", "stl", "a.gz", "a.gz"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "takes one input")) << r.err;
    sh("ln -s '" + tarvokBinary() + "' lz4", dir);
    o.argv0 = dir + "/lz4";
    o.stdinData = "not lz4";
    r = runTarvok({"--json", "-d"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "--json")) << r.err;
}

TEST(Options, HelpAndVersionOnStandardOutput) {
    std::string dir = makeTempDir();
    RunResult bare = runTarvok({});
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-v", "x.img", "--help"}}) {
        RunResult r = runTarvok(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, bare.err);  // the usage text, on standard output
        EXPECT_EQ(r.err, "");
    }
    RunResult v = runTarvok({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("tarvok 2.0.3\nLibraries:\n", 0), 0u) << v.out;
    for (const char* lib : {"zlib", "bzip2", "liblzma", "lz4", "zstd", "brotli", "libcrypto", "xxhash", "libsparse"})
        EXPECT_TRUE(std::regex_search(v.out, std::regex(std::string("\n  ") + lib + " +[^ \n]"))) << lib << "\n" << v.out;
    EXPECT_TRUE(std::regex_search(v.out, std::regex("\n  zlib +[0-9]+\\.[0-9]+"))) << v.out;
    // After -f or extract the word is a pattern or a name, not the option.
    writeFile(dir + "/f.bin", std::string("abc--helpdef"));
    RunResult f = runIn(dir, {"-f", "--help", "f.bin"});
    EXPECT_EQ(f.status, 0);
    EXPECT_TRUE(contains(f.out, "--helpdef")) << f.out;
    // Output that cannot be written is a failure.
    EXPECT_EQ(sh("'" + tarvokBinary() + "' --version > /dev/full 2>/dev/null", dir), 1);
}

// scripts/corpus over a tree: one document per file whatever its name, the
// formats and the failures in the summary, extract refused.
TEST(CorpusScript, ReportsEveryFileOfATree) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir -p tree/sub && printf hello | gzip > tree/a.gz && printf hello | gzip | head -c 12 > "
                 "tree/sub/cut.gz && : > 'tree/with space.bin' && printf x > \"tree/$(printf 'odd\\377.bin')\" && "
                 "printf hi | xz > tree/sub/b.xz",
                 dir),
              0);
    std::string script = "'" + kSource + "/scripts/corpus' --tarvok '" + tarvokBinary() + "' --batch 2 --out rep";
    ASSERT_EQ(sh(script + " tree > log 2>&1", dir), 0) << textOf(dir + "/log");
    ByteVec report = readFile(dir + "/rep/report.ndjson");
    std::string ndjson(report.begin(), report.end());
    EXPECT_EQ(validDocuments(ndjson), 5);
    ByteVec s = readFile(dir + "/rep/summary.txt");
    std::string summary(s.begin(), s.end());
    EXPECT_EQ(summary.rfind("5 files, 5 documents, 1 failed, 0 without a document\n", 0), 0u) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex("\n +2  GZIP\n"))) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex("\n +1  XZ\n"))) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex("\n +1  tree/sub/cut.gz: "))) << summary;
    EXPECT_EQ(sh(script + " tree -- extract > log 2>&1", dir), 2);
}

