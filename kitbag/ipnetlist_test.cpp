#include "kitbag/ipnetlist.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kitbag/ipaddr.h"
#include "kitbag/keylist.h"

namespace kitbag {
namespace {

TEST(IPNetListTest, ContainsAddressesAndNetworks) {
  auto list = NewIPNetList();
  list->Add({"10.0.0.0/8", "192.168.1.5", "not an address"});
  struct {
    const char* query;
    bool want;
  } cases[] = {
      {"10.2.3.4", true},        {"192.168.1.5", true}, {"192.168.1.6", false},
      {"::ffff:10.2.3.4", true},  // tested in its IPv4 form
      {"10.2.3.4:80", false},     // not an address
      {"11.0.0.1", false},       {"", false},           {"::a02:304", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list->Contains(c.query), c.want) << c.query;
  list->Remove({"not an address"});
  EXPECT_TRUE(list->Contains("10.2.3.4"));
  EXPECT_TRUE(list->Contains("192.168.1.5"));
}

TEST(IPNetListTest, EntriesAreKeptUnderTheirOwnText) {
  auto list = NewIPNetList();
  list->Add({"10.1.2.3/8", "2001:db8::1", "::ffff:10.0.0.1"});
  EXPECT_TRUE(list->Contains("10.200.0.1"));
  list->Remove({"10.0.0.0/8"});
  EXPECT_TRUE(list->Contains("10.200.0.1"));
  // Single addresses match only by identical text.
  EXPECT_TRUE(list->Contains("2001:db8::1"));
  EXPECT_FALSE(list->Contains("2001:DB8::1"));
  list->Remove({"10.1.2.3/8"});
  EXPECT_FALSE(list->Contains("10.200.0.1"));
  EXPECT_FALSE(list->Contains("10.0.0.1"));
  EXPECT_TRUE(list->Contains("::ffff:10.0.0.1"));
}

TEST(IPNetListTest, NetworkFamilies) {
  struct {
    const char* net;
    const char* query;
    bool want;
  } cases[] = {
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},  // an IPv6 network never holds IPv4-form addresses
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // nor an IPv4 network native IPv6 ones
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"192.0.2.0/24", "192.0.2.255", true},
      {"192.0.2.0/24", "192.0.3.0", false},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"fe80::1/128", "fe80::1", true},
      {"fe80::1/128", "fe80::2", false},
      {"10.0.0.0/008", "10.1.1.1", true},  // leading zeros in the length are read
  };
  for (const auto& c : cases) {
    IPNetList list;
    list.AtomicReset({c.net});
    EXPECT_FALSE(list.IsEmpty()) << c.net;
    EXPECT_EQ(list.Contains(c.query), c.want) << c.net << " " << c.query;
  }
}

TEST(IPNetListTest, SameNetworkUnderTwoTexts) {
  IPNetList list;
  list.Add({"10.0.0.0/8", "10.9.9.9/8"});
  list.Remove({"10.0.0.0/8"});
  EXPECT_TRUE(list.Contains("10.1.1.1"));
  list.Remove({"10.9.9.9/8"});
  EXPECT_FALSE(list.Contains("10.1.1.1"));
  EXPECT_TRUE(list.IsEmpty());
}

TEST(IPNetListTest, EmptyAfterClearAndEmptyReset) {
  IPNetList list;
  EXPECT_TRUE(list.IsEmpty());
  list.Add({"10.0.0.0/8", "1.2.3.4"});
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_FALSE(list.Contains("1.2.3.4"));
  list.Add({"1.2.3.4"});
  list.AtomicReset({});
  EXPECT_TRUE(list.IsEmpty());
  list.AtomicReset({"garbage", "1.2.3.4/33", "01.2.3.4"});
  EXPECT_TRUE(list.IsEmpty());
}

TEST(AddressHelpersTest, IsIPOrCIDR) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"192.0.2.1", true},       {"192.0.2.0/24", true},
      {"2001:db8::/48", true},   {"::1", true},
      {"::ffff:1.2.3.4", true},  {"192.0.2.1/33", false},
      {"2001:db8::/129", false}, {"192.0.2.1/", false},
      {"192.0.2.1/-1", false},   {"192.0.02.1", false},  // leading zero
      {"[::1]", false},          {"fe80::1%eth0", false},
      {"host.example", false},   {"", false},
      {"1.2.3", false},          {"/24", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPOrCIDR(c.text), c.want) << c.text;
    EXPECT_EQ(IsIPorNetwork(c.text), c.want) << c.text;
  }
}

TEST(AddressHelpersTest, CanonicalIP) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" 192.0.2.1:2121 ", "192.0.2.1"},
      {"[2001:DB8::1]:22", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // single zero group kept
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1.2.3.4", "::102:304"},
      {"\t10.0.0.1\n", "10.0.0.1"},
      {"host.example", ""},
      {"host.example:22", ""},
      {"", ""},
      {"   ", ""},
      {"[::1]", ""},
      {"[fe80::1%eth0]:22", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalIP(c.in), c.want) << c.in;
}

TEST(AddressHelpersTest, SubnetKey) {
  struct {
    const char* addr;
    int v4, v6;
    const char* want;
  } cases[] = {
      {"192.0.2.77", 24, 64, "192.0.2.0/24"},
      {"2001:db8:1:2:3::9", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3::9", 33, 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3::9", -1, 64, "2001:db8:1:2::/64"},
      {"192.0.2.77", 33, 64, ""},
      {"192.0.2.77", -1, 64, ""},
      {"::ffff:192.0.2.77", 16, 64, "192.0.0.0/16"},
      {"192.0.2.77", 0, 64, "0.0.0.0/0"},
      {"192.0.2.77", 32, 64, "192.0.2.77/32"},
      {"2001:db8::1", 24, 129, ""},
      {"2001:db8::1", 24, 0, "::/0"},
      {"not an ip", 24, 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SubnetKey(c.addr, c.v4, c.v6), c.want) << c.addr;
}

TEST(KeyListTest, MembershipBothWays) {
  auto list = NewKeyList();
  EXPECT_TRUE(list->IsEmpty());
  EXPECT_TRUE(list->Keys().empty());
  list->Add({"ssh-ed25519 AAAA", "token-1", "token-1", ""});
  auto keys = list->Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "ssh-ed25519 AAAA", "token-1"}));
  for (const char* q : {"ssh-ed25519 AAAA", "token-1", "", "token-2", "TOKEN-1", "token-1 "}) {
    EXPECT_EQ(list->ContainsConstantTime(q), list->Contains(q)) << q;
  }
  EXPECT_TRUE(list->Contains("token-1"));
  EXPECT_FALSE(list->Contains("TOKEN-1"));
  list->Remove({"token-1", "absent"});
  EXPECT_FALSE(list->ContainsConstantTime("token-1"));
  list->AtomicReset({"x"});
  EXPECT_EQ(list->Keys(), std::vector<std::string>{"x"});
  list->Clear();
  EXPECT_TRUE(list->IsEmpty());
  EXPECT_FALSE(list->ContainsConstantTime("x"));
}

}  // namespace
}  // namespace kitbag
