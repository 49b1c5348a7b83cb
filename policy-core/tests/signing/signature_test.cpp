/*
 * Signs a small policy with a fixed key and checks that the armor text, the bundle archive and the
 * key files are accepted exactly when they should be. The path under test runs from raw bytes
 * through hex or base64 decoding, the parsing of the armor and the check of hash and signature, up
 * to archives and directories that hold a policy with its SIGNATURE. Most failure tests start from
 * valid input and change one thing, then compare the whole error text, so they also fix the order
 * in which the checks run. The key tests work in temporary directories and in the process
 * environment, which they clear again at the end.
 */
#include "signing/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "registry_client/bundle.h"
#include "signing/base64.h"
#include "signing/bundle_archive.h"
#include "signing/bundle_files.h"
#include "signing/hex.h"
#include "signing/keys.h"
#include "support/bundle_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::fixture_public_key;
using testing::fixture_signing_key;
using testing::make_tar_gz;
using testing::TarEntry;
using testing::TempDir;
namespace fs = std::filesystem;

// These exact bytes are the ones signed in the golden file, so any edit here, even to white space,
// makes the golden comparison fail. Other tests rely on the path /tmp in it.
constexpr std::string_view kPolicy = "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp\n";

std::string golden(const std::string& name) {
  return testing::read_file(std::string(TARN_TESTDATA_DIR) + "/signing/testdata/" + name);
}

// Ed25519 signatures are deterministic: the same key and message give the same 64 bytes. With
// fixed name, version and signer the armor is thus identical on each call, which the golden
// comparison and the text replacements below need.
std::string armor_for(std::string_view policy = kPolicy) {
  return sign_policy_with_key(fixture_signing_key(), policy, "acme/base", "1.2.0", "registry");
}

// Joins the two stages that can refuse an armor. A parse error is passed on unchanged, so a caller
// can tell from the text whether the format or the verification failed.
tl::expected<void, SigningError> verify_text(std::string_view armor,
                                             std::string_view policy = kPolicy) {
  auto parsed = parse_signature(armor);
  if (!parsed) return tl::unexpected(parsed.error());
  return verify_signature(policy, *parsed, fixture_public_key());
}

// Changes the first occurrence only and returns the text unchanged if there is none. A case that
// is meant to break the armor therefore needs a search text that really occurs in it, or it would
// test the valid armor.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Hex, DecodeAndEncode) {
  EXPECT_EQ(*hex::decode("0aFF"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(*hex::decode(""), std::vector<std::uint8_t>{});
  // Digits are read in pairs and the position is where the pair starts: in 0g the bad digit has
  // index 1 but 0 is reported, and in 00zz it is 2.
  EXPECT_EQ(hex::decode("0g").error(), "invalid hex at position 0: invalid digit found in string");
  EXPECT_EQ(hex::decode("00zz").error(),
            "invalid hex at position 2: invalid digit found in string");
  // The number of characters is odd, which is reported without naming a position.
  EXPECT_EQ(hex::decode("abc").error(), "odd number of hex characters");
  EXPECT_EQ(hex::decode("00\xc3\xa9").error(),
            "invalid hex at position 2: invalid digit found in string");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex::encode(bytes), "000fa0ff");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: decodes
  };
  // Only one spelling is accepted for given bytes. YQ== decodes to one byte, and YR== would give
  // the same byte, but R is 17, binary 010001, and its low four bits belong to no byte and must be
  // zero. Q is 16 and meets that. A single character holds six bits, too few for a byte, hence the
  // length error. The symbols in the messages are character codes: 33 is the exclamation mark, 82
  // is R and 61 is the equals sign.
  const Case cases[] = {
      {"", ""},
      {"YQ==", ""},
      {"YWI=", ""},
      {"YWJj", ""},
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YWJj=", "Invalid padding"},
      {"Y", "Invalid input length"},
      {"Y!==", "Invalid symbol 33, offset 1."},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"Y=Q=", "Invalid symbol 61, offset 1."},
  };
  for (const Case& c : cases) {
    auto decoded = base64::decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }
  const std::uint8_t bytes[] = {'a', 'b', 'c', 'd'};
  // Four bytes are one full group of three and one byte left over, which takes two characters and
  // two padding signs.
  EXPECT_EQ(base64::encode(bytes), "YWJjZA==");
  EXPECT_EQ(*base64::decode("YWJjZA=="), std::vector<std::uint8_t>(bytes, bytes + 4));
}

TEST(Signing, HashesAndKeyIds) {
  EXPECT_EQ(compute_content_hash(""),
            "SHA256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The prefix SHA256: has 7 characters and the digest 64 hex digits, 71 together.
  EXPECT_EQ(compute_content_hash("abc").size(), 71u);
  // A key id is the start of the key's SHA-256 digest in hex: 16 digits, which is 8 bytes.
  EXPECT_EQ(get_key_id(fixture_public_key()).size(), 16u);
  EXPECT_EQ(get_key_id(PublicKey{}), "66687aadf862bd77");  // SHA-256 of 32 zero bytes
}

TEST(Signing, ArmorMatchesTheGoldenFileByteForByte) {
  // Signing and parsing could change together and still agree with each other. Only the comparison
  // with stored text shows that the format itself has moved, which would leave armor signed
  // earlier unreadable.
  EXPECT_EQ(armor_for(), golden("acme-base-1.2.0.SIGNATURE"));
  // Fixes the layout of the text that is signed. The arguments are arbitrary and not computed from
  // a policy, since only their arrangement counts here.
  EXPECT_EQ(signed_message("acme/base", "1.2.0", "SHA256:00", "registry", "0011223344556677"),
            golden("signed_message.txt"));
  EXPECT_TRUE(verify_text(golden("acme-base-1.2.0.SIGNATURE")));
}

TEST(Signing, LenientReadingStillVerifies) {
  const std::string armor = armor_for();
  const auto parsed = *parse_signature(armor);
  // Encoding the parsed signature again gives the body text, which is then searched for in the
  // armor in order to split it.
  std::string body = base64::encode(parsed.signature);
  const std::string crlf = replace(armor, "\n", "\r\n");
  std::string all_crlf;
  for (char c : armor) all_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The 64 signature bytes are 88 base64 characters, here broken into lines of 40 and 48. The
  // parser has to join the lines before it decodes them.
  const std::string split_body = replace(armor, body, body.substr(0, 40) + "\n" + body.substr(40));
  const std::string blank_lines = replace(armor, "Version: 1\n", "\n\nVersion: 1\n\n\n");
  // Takes the Signer line out of its place and puts it behind Version. This and the other variants
  // still verify because the signed message is built from the values of the headers and not from
  // the armor's text, so order, spacing and unknown headers have no influence.
  const std::string reordered = replace(replace(armor, "Signer: registry\n", ""), "Version: 1\n",
                                        "Version: 1\nSigner: registry\n");
  const std::string extra_header = replace(armor, "Version: 1\n", "Version: 1\nComment: hi\n");
  const std::string version_two = replace(armor, "Version: 1\n", "Version: 2\n");
  const std::string version_plus = replace(armor, "Version: 1\n", "Version: +1\n");
  for (const std::string& text :
       {all_crlf, split_body, blank_lines, reordered, extra_header, version_two, version_plus}) {
    EXPECT_TRUE(verify_text(text)) << text;
  }
  // The number is read from the header and kept, not replaced by 1 or refused as unknown.
  EXPECT_EQ(parse_signature(version_two)->version, 2u);
}

TEST(Signing, FailuresAndTheirTexts) {
  const std::string armor = armor_for();
  const auto parsed = *parse_signature(armor);
  const std::string body = base64::encode(parsed.signature);
  // One byte less and one byte more than the required 64. Both are valid base64, so the length
  // check has to refuse them.
  std::vector<std::uint8_t> short_sig(parsed.signature.begin(), parsed.signature.end() - 1);
  std::vector<std::uint8_t> long_sig(parsed.signature.begin(), parsed.signature.end());
  long_sig.push_back(0);
  const std::string hash = compute_content_hash(kPolicy);
  // The same digest in capital letters. It is refused because the hash is treated as text and not
  // as a number.
  std::string upper_hash = hash;
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_hash.replace(0, 7, "SHA256:");

  struct Case {
    std::string name;
    std::string armor;
    std::string policy;
    std::string error;
  };
  const std::string kFailed = "Signature verification failed";
  // The first six cases are well-formed armor and share one message, which does not reveal whether
  // the content, the key id or another signed header was at fault. The rest fail while parsing and
  // say why. The too large version 4294967296 is 2 to the power 32, one more than an unsigned
  // 32-bit number can hold. In the bad base64 case the body's first character is replaced, so the
  // offset is 0.
  const std::vector<Case> cases = {
      {"policy byte changed", armor, replace(std::string(kPolicy), "tmp", "tmq"), kFailed},
      {"line feed appended", armor, std::string(kPolicy) + "\n", kFailed},
      {"key id changed", replace(armor, "KeyId: ", "KeyId: 0"), std::string(kPolicy), kFailed},
      {"signer changed", replace(armor, "Signer: registry", "Signer: someone"),
       std::string(kPolicy), kFailed},
      {"name changed", replace(armor, "acme/base", "acme/other"), std::string(kPolicy), kFailed},
      {"upper-case hash", replace(armor, hash, upper_hash), std::string(kPolicy), kFailed},
      {"version not a number", replace(armor, "Version: 1", "Version: one"), std::string(kPolicy),
       "Invalid signature format: Invalid version"},
      {"version too large", replace(armor, "Version: 1", "Version: 4294967296"),
       std::string(kPolicy), "Invalid signature format: Invalid version"},
      {"63-byte signature", replace(armor, body, base64::encode(short_sig)), std::string(kPolicy),
       "Invalid signature format: Signature must be 64 bytes"},
      {"65-byte signature", replace(armor, body, base64::encode(long_sig)), std::string(kPolicy),
       "Invalid signature format: Signature must be 64 bytes"},
      {"bad base64", replace(armor, body, "!" + body.substr(1)), std::string(kPolicy),
       "Invalid signature format: Invalid base64: Invalid symbol 33, offset 0."},
      {"empty", "", std::string(kPolicy), "Invalid signature format: Missing BEGIN marker"},
      {"no END", replace(armor, "-----END TARN POLICY SIGNATURE-----", ""), std::string(kPolicy),
       "Invalid signature format: Missing END marker"},
      {"END first",
       "-----END TARN POLICY SIGNATURE-----\n" +
           replace(armor, "-----END TARN POLICY SIGNATURE-----", ""),
       std::string(kPolicy), "Invalid signature format: END marker before BEGIN marker"},
  };
  for (const Case& c : cases) {
    auto result = verify_text(c.armor, c.policy);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
  // The Version header is not signed.
  EXPECT_TRUE(verify_text(replace(armor, "Version: 1", "Version: 7")));
  // No trusted key: nothing verifies.
  EXPECT_EQ(verify_signature_any(kPolicy, parsed, {}).error(), SigningError::verification_failed());
}

TEST(Signing, ContentHashMismatchIsLogged) {
  auto* log = testing::LogCapture::instance();
  // Without the capturing destination there are no entries to inspect, so the test is skipped
  // instead of failing for a reason unrelated to signatures.
  if (log == nullptr) GTEST_SKIP() << "another log destination is installed";
  const auto parsed = *parse_signature(armor_for());
  // The text other has 5 bytes, which is the content_len expected below. The caller gets only the
  // general verification failure, so the log entry is where the cause can be seen.
  ASSERT_FALSE(verify_signature("other", parsed, fixture_public_key()));
  auto fields = log->last("Content hash mismatch \u2014 policy bytes don't match signed hash");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at("policy"), "acme/base");
  EXPECT_EQ(fields->at("content_len"), "5");
  // The first key is not the signer's. Success shows that a key that does not fit is passed over
  // and the next one is tried, as is needed while more than one key is accepted.
  const PublicKey keys[] = {PublicKey{}, fixture_public_key()};
  ASSERT_TRUE(verify_signature_any(kPolicy, parsed, keys));
}

std::vector<std::uint8_t> bundle_of(const std::vector<TarEntry>& entries) {
  return make_tar_gz(entries);
}

TEST(Bundles, EntriesAndTheirFailures) {
  const std::string armor = armor_for();
  const std::string policy(kPolicy);
  const PublicKey keys[] = {fixture_public_key()};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bundle;
    std::string error;  // empty: verifies
  };
  // The archive is read to its end even when both needed files have been found, so a second
  // policy.yml is refused wherever it stands. Otherwise another reader that keeps the last entry
  // could use different bytes from those verified. A leading ./ is refused for the same reason, as
  // a second spelling of one name. A policy in a subdirectory is a valid entry but not the one
  // looked for, so it counts as missing. The too large entry is one byte above the limit of
  // 8388608, which is 8 MiB.
  const std::vector<Case> cases = {
      {"policy, signature and readme",
       bundle_of({{"policy.yml", policy}, {"SIGNATURE", armor}, {"README.md", "# hi"}}), ""},
      {"signature first", bundle_of({{"SIGNATURE", armor}, {"policy.yml", policy}}), ""},
      {"leading ./", bundle_of({{"./policy.yml", policy}, {"SIGNATURE", armor}}),
       "Invalid bundle format: Failed to read archive entry: non-canonical path './policy.yml'"},
      {"in a directory", bundle_of({{"x/policy.yml", policy}, {"SIGNATURE", armor}}),
       "Invalid bundle format: Missing policy.yml"},
      {"no signature", bundle_of({{"policy.yml", policy}}),
       "Invalid bundle format: Missing SIGNATURE"},
      {"second policy",
       bundle_of({{"policy.yml", "other"}, {"policy.yml", policy}, {"SIGNATURE", armor}}),
       "Invalid bundle format: Failed to read archive entry: repeated entry 'policy.yml'"},
      {"policy after both",
       bundle_of({{"policy.yml", policy}, {"SIGNATURE", armor}, {"policy.yml", "other"}}),
       "Invalid bundle format: Failed to read archive entry: repeated entry 'policy.yml'"},
      {"./policy.yml after both",
       bundle_of({{"policy.yml", policy}, {"SIGNATURE", armor}, {"./policy.yml", "other"}}),
       "Invalid bundle format: Failed to read archive entry: non-canonical path './policy.yml'"},
      {"repeated readme",
       bundle_of({{"policy.yml", policy}, {"SIGNATURE", armor}, {"a", ""}, {"a", ""}}),
       "Invalid bundle format: Failed to read archive entry: repeated entry 'a'"},
      {"signature not UTF-8", bundle_of({{"policy.yml", policy}, {"SIGNATURE", "\xff\xfe"}}),
       "Invalid bundle format: Failed to read SIGNATURE: stream did not contain valid UTF-8"},
      {"policy changed", bundle_of({{"policy.yml", policy + " "}, {"SIGNATURE", armor}}),
       "Signature verification failed"},
      {"policy entry too large",
       bundle_of({{"policy.yml", std::string(kMaxEntryBytes + 1, 'a')}, {"SIGNATURE", armor}}),
       "Invalid bundle format: Failed to read policy.yml: entry larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    auto result = verify_bundle_signature_any(c.bundle, keys);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
      // Name and version come back from the signed headers, which lets a caller compare them with
      // what it asked for.
      EXPECT_EQ(result->policy_name, "acme/base") << c.name;
      EXPECT_EQ(result->policy_version, "1.2.0") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(Bundles, NotAGzipTarArchive) {
  const PublicKey keys[] = {fixture_public_key()};
  const std::string text = "this is not a bundle";
  const std::vector<std::uint8_t> not_gzip(text.begin(), text.end());
  // A correct archive with a correct signature that lacks only the compression, so the missing
  // gzip layer is the reason for its refusal.
  const auto plain =
      testing::make_plain_tar({{"policy.yml", std::string(kPolicy)}, {"SIGNATURE", armor_for()}});
  std::vector<std::uint8_t> many;
  std::vector<TarEntry> entries;
  // The loop includes kMaxEntries itself and so makes one entry more than the limit. Each name is
  // different, because otherwise the check for repeated entries would refuse the archive first.
  for (std::size_t i = 0; i <= kMaxEntries; ++i) entries.push_back({"e" + std::to_string(i), ""});
  for (const auto& bundle : {not_gzip, plain, make_tar_gz(entries), std::vector<std::uint8_t>{}}) {
    auto result = verify_bundle_signature_any(bundle, keys);
    ASSERT_FALSE(result);
    // Only the common start is compared, since the four inputs fail for different reasons and the
    // rest of the text differs.
    EXPECT_TRUE(result.error().to_string().starts_with(
        "Invalid bundle format: Failed to read archive entry: "))
        << result.error().to_string();
  }
}

// The bundle reader's fuzz seeds must get past the gzip layer, or the fuzzer never reaches the
// tar reader and the names it checks.
TEST(Bundles, FuzzSeedsAreReadableArchives) {
  // Counted because a loop over an empty directory would pass without having tested anything.
  std::size_t seeds = 0;
  for (const auto& seed :
       fs::directory_iterator(std::string(TARN_FUZZ_CORPUS_DIR) + "/bundle_reader")) {
    const std::string bytes = testing::read_file(seed.path());
    // The span does not own the data, so bytes has to live as long as the archive reads from it.
    BundleArchive archive(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(archive.open());
    auto first = archive.next();
    // The result has two levels: the outer one tells whether reading failed, the inner one whether
    // there is an entry or the archive has ended. A seed must give a first entry, so both are
    // checked.
    ASSERT_TRUE(first) << seed.path() << ": " << first.error();
    EXPECT_TRUE(*first) << seed.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 3u);
}

TEST(Bundles, EveryChangedByteFails) {
  const auto bundle = testing::signed_bundle("acme/base", "1.2.0", kPolicy);
  const PublicKey keys[] = {fixture_public_key()};
  // Verifies the unchanged bundle first. If it were already invalid, each changed copy would fail
  // too and the loop would prove nothing.
  ASSERT_TRUE(verify_bundle_signature_any(bundle, keys));
  for (std::size_t i = 0; i < bundle.size(); ++i) {
    auto changed = bundle;
    // Flips the lowest bit of one byte in a new copy, so exactly one byte differs from the signed
    // bundle in each round.
    changed[i] ^= 0x01;
    auto result = verify_bundle_signature_any(changed, keys);
    // A flipped bit in the gzip trailer's size field or in tar padding may leave the content
    // whole; then what is read must still be exactly what was signed.
    if (result) {
      auto files = extract_bundle_files(changed);
      ASSERT_TRUE(files);
      EXPECT_EQ(files->policy_bytes, kPolicy) << "byte " << i;
    }
  }
}

TEST(Bundles, ParseWithoutVerifying) {
  // No key is passed in. The later bundles, whose SIGNATURE is just x, get as far as errors about
  // policy.yml, so the signature's content is not examined here. A caller that needs a verified
  // policy has to verify the bundle separately.
  auto policy = parse_bundle(testing::signed_bundle("acme/base", "1.2.0", kPolicy));
  ASSERT_TRUE(policy) << policy.error().to_string();
  EXPECT_EQ(policy->files->rules.at(0).path, "/tmp");
  // The letter a is valid and the byte 0xff never occurs in UTF-8, so the message gives index 1.
  auto bad = parse_bundle(make_tar_gz({{"policy.yml", "a\xff"}, {"SIGNATURE", "x"}}));
  EXPECT_EQ(bad.error().to_string(),
            "Invalid bundle format: Invalid UTF-8 in policy.yml: invalid utf-8 sequence from "
            "index 1");
  auto unparsable =
      parse_bundle(make_tar_gz({{"policy.yml", "schema_version: [\n"}, {"SIGNATURE", "x"}}));
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().to_string().starts_with(
      "Invalid bundle format: Failed to parse policy.yml: "));
}

TEST(Bundles, ExtractedDirectories) {
  TempDir dir;
  const PublicKey keys[] = {fixture_public_key()};
  testing::write_file(dir / "policy.yml", kPolicy);
  // The directory holds only the policy at this point. The error names the full path of the absent
  // SIGNATURE and the system's error number, so the user can see which file is needed.
  auto missing = read_verified_policy_any(dir.path(), keys);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Invalid bundle format: Failed to read " +
                                             (dir / "SIGNATURE").string() +
                                             ": No such file or directory (os error 2)");
  testing::write_file(dir / "SIGNATURE", armor_for());
  auto verified = read_verified_policy_any(dir.path(), keys);
  ASSERT_TRUE(verified);
  // The result carries the bytes that were verified. Using these instead of reading the file again
  // rules out that it changed in between.
  EXPECT_EQ(verified->policy_bytes, kPolicy);
  EXPECT_TRUE(read_verified_policy(dir.path(), fixture_public_key()));
  EXPECT_FALSE(read_verified_policy(dir.path(), PublicKey{}));
}

// The store lies in the user's home and the root daemon reads it for the user's sessions: a FIFO
// or an endless device in place of one of its files must not hold the reader.
TEST(Bundles, StoreFilesAreReadOnlyWhenTheyAreRegularFiles) {
  TempDir dir;
  const PublicKey keys[] = {fixture_public_key()};
  testing::write_file(dir / "policy.yml", kPolicy);
  // Opening a FIFO for reading normally waits until someone opens it for writing, which never
  // happens here. The reader must find out the file's type without waiting for that.
  ASSERT_EQ(::mkfifo((dir / "SIGNATURE").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto fifo = read_verified_policy_any(dir.path(), keys);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().to_string(), "Invalid bundle format: Failed to read " +
                                          (dir / "SIGNATURE").string() + ": not a regular file");

  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  // The link has the name under which the cache would hold this version. It leads to a device that
  // never reports an end, so reading until the end would not finish. The type that counts is that
  // of the link's target.
  fs::create_symlink("/dev/zero", cache / (store_file_name("acme/base", "1.2.0") + ".tarnpolicy"));
  // The error concerns the cached file, so the cache is consulted before the URL and a bad entry
  // in it is reported instead of being replaced by a download.
  auto cached = download_bundle_trusting("http://127.0.0.1:9/unused", cache, "acme/base", "1.2.0",
                                         fixture_public_key());
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), "Failed to read cached bundle: not a regular file");
  // One limit for both attempts. It also catches a reader that gives up only after a timeout or
  // after reading a large amount.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(Keys, PublisherKeyPair) {
  TempDir dir;
  // The directory does not exist yet, so this call creates it along with the key pair. The private
  // key is stored as its 32 raw bytes, readable and writable by the owner alone.
  auto key = load_or_generate_signing_key_in(dir / "keys");
  ASSERT_TRUE(key);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys/signing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(*load_public_key_from(dir / "keys"), key->public_key());
  // A second call must load the stored key. If it generated a new one, the public key already
  // given out would no longer fit later signatures.
  auto again = load_or_generate_signing_key_in(dir / "keys");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed(), key->seed());

  auto armor = sign_policy_in(kPolicy, "a/b", "1.0.0", "me", dir / "keys");
  ASSERT_TRUE(armor);
  EXPECT_TRUE(verify_signature(kPolicy, *parse_signature(*armor), key->public_key()));

  // A key file of 31 bytes is reported as an error. It is not treated as absent, which would lead
  // to a new key being generated in place of a damaged one.
  testing::write_file(dir / "short/signing.key", std::string(31, 'k'));
  EXPECT_EQ(load_or_generate_signing_key_in(dir / "short").error().to_string(),
            "Invalid key format: Private key must be 32 bytes");
  testing::write_file(dir / "short/signing.pub", std::string(31, 'k'));
  EXPECT_EQ(load_public_key_from(dir / "short").error().to_string(),
            "Invalid key format: Public key must be 32 bytes");
  // A directory without a key gives a read error here, because loading a public key does not
  // generate anything. The kind sets it apart from the format errors above.
  EXPECT_EQ(load_public_key_from(dir / "none").error().kind, SigningError::Kind::KeyReadFailed);
}

TEST(Keys, RegistrySigningKeyFromTheEnvironment) {
  ::unsetenv("REGISTRY_SIGNING_KEY");
  // The environment belongs to the whole process, so the variable is removed before the first
  // check, in case it was set outside, and again at the end for the tests that follow.
  EXPECT_EQ(get_registry_signing_key().error().to_string(),
            "REGISTRY_SIGNING_KEY env var not set (generate with `tarn-admin keygen`)");
  ::setenv("REGISTRY_SIGNING_KEY", std::string(62, 'a').c_str(), 1);
  // 62 characters are valid hex but give only 31 bytes, so the length is what is refused.
  EXPECT_EQ(get_registry_signing_key().error().to_string(),
            "Invalid key format: REGISTRY_SIGNING_KEY must be 64 hex chars (32 bytes)");
  ::setenv("REGISTRY_SIGNING_KEY", "zz", 1);
  // The value is too short as well, yet the message is about the digits: decoding comes before the
  // length check.
  EXPECT_EQ(get_registry_signing_key().error().to_string(),
            "Invalid key format: REGISTRY_SIGNING_KEY: invalid hex at position 0: invalid digit "
            "found in string");
  ::setenv("REGISTRY_SIGNING_KEY", hex::encode(fixture_signing_key().seed()).c_str(), 1);
  // The variable holds the seed in hex, and the public key is derived from it, so the same seed
  // has to lead to the same public key.
  EXPECT_EQ(get_registry_signing_key()->public_key(), fixture_public_key());
  ::unsetenv("REGISTRY_SIGNING_KEY");
}

TEST(Keys, BuiltInRegistryKey) {
  const PublicKey key = get_registry_public_key();
  EXPECT_NE(key, PublicKey{});
  // The list of accepted keys holds just the built-in one. Code that verifies against the list and
  // code that uses the single key thus agree.
  EXPECT_EQ(get_registry_public_keys(), std::vector<PublicKey>{key});
  // The first argument is only the name used in the messages. As with the environment variable, zz
  // fails on its digits before its length is looked at, while 00 is valid hex and fails for giving
  // one byte.
  EXPECT_EQ(parse_public_key_hex("K", "zz").error(), "K: invalid hex (set at compile time)");
  EXPECT_EQ(parse_public_key_hex("K", "00").error(), "K must be 64 hex chars (32 bytes)");
  // y = 2 is not on the curve.
  EXPECT_EQ(parse_public_key_hex("K", "02" + std::string(62, '0')).error(),
            "K: invalid Ed25519 public key");
  EXPECT_EQ(*parse_public_key_hex("K", hex::encode(fixture_public_key().bytes)),
            fixture_public_key());
}

}  // namespace
}  // namespace tarn::policy
