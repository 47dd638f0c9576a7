/*
 * Tests that DigestBytes gives "sha256:" and 64 lower-case hex digits for its exact input, without
 * normalising it. It also tests that Digest hashes Marshal's canonical text, so records whose
 * fields are declared in different orders digest alike, while a changed value does not. Marshal's
 * errors come back unchanged.
 */
#include "internal/canonical/digest.h"

#include <gtest/gtest.h>

#include <map>

namespace morlend::canonical {
namespace {

constexpr char kEmptyObject[] =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

TEST(Digest, EmptyObject) {
  EXPECT_EQ(DigestBytes("{}"), kEmptyObject);
  auto d = Digest(std::map<std::string, int>{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, kEmptyObject);
  // 7 prefix characters plus 64 hex digits make 71.
  EXPECT_EQ(d->size(), 71u);
  // The empty string's well-known SHA-256.
  EXPECT_EQ(DigestBytes(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // DigestBytes does not normalise.
  EXPECT_NE(DigestBytes("{ }"), kEmptyObject);
}

// Forward and Backward declare the same three fields in opposite orders, both as members and in
// JsonFields.
struct Forward {
  std::string a;
  int64_t b = 0;
  std::vector<std::string> c;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("a", &Forward::a), json::Field("b", &Forward::b),
                           json::Field("c", &Forward::c));
  }
};

struct Backward {
  std::vector<std::string> c;
  int64_t b = 0;
  std::string a;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("c", &Backward::c), json::Field("b", &Backward::b),
                           json::Field("a", &Backward::a));
  }
};

TEST(Digest, DeclarationOrderDoesNotMatter) {
  auto f = Digest(Forward{"x", 7, {"p", "q"}});
  auto b = Digest(Backward{{"p", "q"}, 7, "x"});
  ASSERT_TRUE(f.has_value() && b.has_value());
  EXPECT_EQ(*f, *b);
  EXPECT_EQ(*f, DigestBytes(R"({"a":"x","b":7,"c":["p","q"]})"));
  // Changing b from 7 to 8 must change the digest.
  EXPECT_NE(*f, *Digest(Forward{"x", 8, {"p", "q"}}));
}

TEST(Digest, MarshalErrorUnchanged) {
  // The literal "2.5" reaches Marshal as a floating-point number, so Digest must return that
  // error, not a digest.
  json::Value v = json::Value::Number("2.5");
  auto d = Digest(v);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), ErrFloatingPoint));
  EXPECT_EQ(d.error().Message(), "canonical: floating-point values are not permitted: 2.5");
}

}  // namespace
}  // namespace morlend::canonical
