// Walks the descriptors compiled into the library and checks them against
// the agreed wire schema in testdata/wire_schema.txt: files, services and
// methods in order with their streaming kinds, every message with every field
// number, name, type and oneof, reserved numbers, enums and JSON names.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "quillasrv/proto/quilladb_admin.pb.h"
#include "quillasrv/proto/quilladb_core.pb.h"
#include "quillasrv/proto/quilladb_raft.pb.h"

namespace quillasrv::proto {
namespace {

namespace gp = google::protobuf;

constexpr const char* kPackage = "quilla.v6";

struct FieldSpec {
  int number = 0;
  std::string name;
  std::string type;
  std::string oneof;
};

struct MessageSpec {
  std::string name;
  std::vector<FieldSpec> fields;
  std::vector<int> reserved;
};

struct EnumSpec {
  std::string name;
  std::vector<std::pair<std::string, int>> values;
};

struct MethodSpec {
  std::string name, request, response, kind;
};

struct FileSpec {
  std::string name;
  bool ordered = false;
  int messages = -1, fields = -1, methods = -1;
  std::string service;
  std::vector<MethodSpec> methods_list;
  std::vector<MessageSpec> messages_list;
  std::vector<EnumSpec> enums;
};

std::vector<FileSpec> LoadSchema() {
  std::ifstream in(std::string(KX_PROTO_TESTDATA) + "/wire_schema.txt");
  EXPECT_TRUE(in.good()) << "wire_schema.txt not readable";
  std::vector<FileSpec> files;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string head;
    ls >> head;
    if (head == "file") {
      files.emplace_back();
      std::string flag;
      ls >> files.back().name >> flag;
      files.back().ordered = flag == "ordered";
      continue;
    }
    if (files.empty()) {
      ADD_FAILURE() << "line before any file: " << line;
      continue;
    }
    FileSpec& f = files.back();
    if (head == "count") {
      ls >> f.messages >> f.fields >> f.methods;
    } else if (head == "service") {
      ls >> f.service;
    } else if (head == "rpc") {
      MethodSpec m;
      ls >> m.name >> m.request >> m.response >> m.kind;
      f.methods_list.push_back(m);
    } else if (head == "message") {
      f.messages_list.push_back({});
      ls >> f.messages_list.back().name;
    } else if (head == "reserved") {
      int n = 0;
      ls >> n;
      f.messages_list.back().reserved.push_back(n);
    } else if (head == "enum") {
      EnumSpec e;
      ls >> e.name;
      std::string v;
      while (ls >> v) {
        auto eq = v.find('=');
        e.values.emplace_back(v.substr(0, eq), std::stoi(v.substr(eq + 1)));
      }
      f.enums.push_back(e);
    } else if (std::isdigit(static_cast<unsigned char>(head[0]))) {
      FieldSpec fs;
      fs.number = std::stoi(head);
      ls >> fs.name >> fs.type;
      std::string oneof;
      if (ls >> oneof && oneof[0] == '@') fs.oneof = oneof.substr(1);
      f.messages_list.back().fields.push_back(fs);
    } else {
      ADD_FAILURE() << "unreadable schema line: " << line;
    }
  }
  return files;
}

const std::vector<FileSpec>& Schema() {
  static const std::vector<FileSpec> files = LoadSchema();
  return files;
}

// Referencing one type of each file links its descriptor into the test.
const gp::FileDescriptor* FileOf(const std::string& name) {
  if (name == "quilladb_core.proto") return quilla::v6::AuthRequest::descriptor()->file();
  if (name == "quilladb_admin.proto") return quilla::v6::User::descriptor()->file();
  if (name == "quilladb_raft.proto") return quilla::v6::SessionData::descriptor()->file();
  return nullptr;
}

std::string Relative(const std::string& fullName) {
  std::string prefix = std::string(kPackage) + ".";
  return fullName.rfind(prefix, 0) == 0 ? fullName.substr(prefix.size()) : "." + fullName;
}

std::string BaseType(const gp::FieldDescriptor* f) {
  switch (f->type()) {
    case gp::FieldDescriptor::TYPE_MESSAGE:
      return Relative(f->message_type()->full_name());
    case gp::FieldDescriptor::TYPE_ENUM:
      return Relative(f->enum_type()->full_name());
    default:
      return f->type_name();
  }
}

std::string TypeOf(const gp::FieldDescriptor* f) {
  if (f->is_map()) {
    const gp::Descriptor* entry = f->message_type();
    return "map:" + BaseType(entry->map_key()) + ":" + BaseType(entry->map_value());
  }
  return f->is_repeated() ? "repeated:" + BaseType(f) : BaseType(f);
}

std::string KindOf(const gp::MethodDescriptor* m) {
  if (m->client_streaming() && m->server_streaming()) return "bidi";
  if (m->client_streaming()) return "client_stream";
  if (m->server_streaming()) return "server_stream";
  return "unary";
}

// The default JSON name: underscores dropped, the letter after each upper-cased.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? platform::ToUpperASCII(c) : c;
      upper = false;
    }
  }
  return out;
}

// Every message of a file, nested ones included, map entries excluded.
void CollectMessages(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

std::vector<const gp::Descriptor*> AllMessages(const gp::FileDescriptor* file) {
  std::vector<const gp::Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), out);
  return out;
}

int FieldCount(const gp::Descriptor* d) {
  int n = d->field_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += FieldCount(d->nested_type(i));
  return n;
}

TEST(WireSchema, TranscriptionCoversThreeFiles) {
  ASSERT_EQ(Schema().size(), 3u);
  for (const FileSpec& f : Schema()) {
    EXPECT_FALSE(f.service.empty()) << f.name;
    EXPECT_EQ(static_cast<int>(f.methods_list.size()), f.methods) << f.name;
  }
}

TEST(WireSchema, FilesAreProto3InPackageWithoutImportsOrOptions) {
  for (const FileSpec& spec : Schema()) {
    const gp::FileDescriptor* file = FileOf(spec.name);
    ASSERT_NE(file, nullptr) << spec.name;
    EXPECT_EQ(file->name(), spec.name);
    EXPECT_EQ(file->package(), kPackage) << spec.name;
    EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO3) << spec.name;
    EXPECT_EQ(file->dependency_count(), 0) << spec.name;
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << spec.name;
    EXPECT_EQ(file->extension_count(), 0) << spec.name;
    // Server reflection finds the file under its bare name.
    EXPECT_EQ(gp::DescriptorPool::generated_pool()->FindFileByName(spec.name), file);
  }
}

TEST(WireSchema, ServicesListMethodsInOrderWithStreamingKinds) {
  for (const FileSpec& spec : Schema()) {
    const gp::FileDescriptor* file = FileOf(spec.name);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->service_count(), 1) << spec.name;
    const gp::ServiceDescriptor* svc = file->service(0);
    EXPECT_EQ(svc->full_name(), std::string(kPackage) + "." + spec.service);
    ASSERT_EQ(svc->method_count(), static_cast<int>(spec.methods_list.size())) << spec.service;
    for (int i = 0; i < svc->method_count(); ++i) {
      const gp::MethodDescriptor* m = svc->method(i);
      const MethodSpec& want = spec.methods_list[i];
      SCOPED_TRACE(spec.service + "." + want.name);
      EXPECT_EQ(m->name(), want.name);
      EXPECT_EQ(Relative(m->input_type()->full_name()), want.request);
      EXPECT_EQ(Relative(m->output_type()->full_name()), want.response);
      EXPECT_EQ(KindOf(m), want.kind);
    }
  }
  // The full method name addressed on the wire.
  const gp::MethodDescriptor* find =
      quilla::v6::FindRequest::descriptor()->file()->service(0)->FindMethodByName("Find");
  ASSERT_NE(find, nullptr);
  EXPECT_EQ("/" + find->service()->full_name() + "/" + find->name(),
            "/quilla.v6.QuillaDBService/Find");
}

TEST(WireSchema, EveryMessageMatchesFieldByField) {
  for (const FileSpec& spec : Schema()) {
    for (const MessageSpec& want : spec.messages_list) {
      SCOPED_TRACE(spec.name + ": " + want.name);
      const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(
          std::string(kPackage) + "." + want.name);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->file()->name(), spec.name);
      ASSERT_EQ(d->field_count(), static_cast<int>(want.fields.size()));
      std::set<std::string> wantOneofs;
      for (int i = 0; i < d->field_count(); ++i) {
        const gp::FieldDescriptor* f = d->field(i);
        const FieldSpec& w = want.fields[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(f->number(), w.number);
        EXPECT_EQ(f->name(), w.name);
        EXPECT_EQ(TypeOf(f), w.type);
        EXPECT_FALSE(f->has_optional_keyword());
        const gp::OneofDescriptor* oneof = f->real_containing_oneof();
        EXPECT_EQ(oneof ? oneof->name() : std::string(), w.oneof);
        if (!w.oneof.empty()) wantOneofs.insert(w.oneof);
        EXPECT_EQ(f->json_name(), LowerCamel(w.name));
        EXPECT_FALSE(f->has_json_name());
      }
      EXPECT_EQ(d->real_oneof_decl_count(), static_cast<int>(wantOneofs.size()));
      std::vector<int> reserved;
      for (int i = 0; i < d->reserved_range_count(); ++i) {
        for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) {
          reserved.push_back(n);
        }
      }
      EXPECT_EQ(reserved, want.reserved);
      EXPECT_EQ(d->reserved_name_count(), 0);
      EXPECT_EQ(d->extension_range_count(), 0);
    }
  }
}

TEST(WireSchema, NoMessageOrEnumBeyondTheSchemaAndTotalsAgree) {
  for (const FileSpec& spec : Schema()) {
    SCOPED_TRACE(spec.name);
    const gp::FileDescriptor* file = FileOf(spec.name);
    ASSERT_NE(file, nullptr);
    std::set<std::string> wantMessages;
    std::vector<std::string> wantTopLevel;
    for (const MessageSpec& m : spec.messages_list) {
      wantMessages.insert(m.name);
      if (m.name.find('.') == std::string::npos) wantTopLevel.push_back(m.name);
    }
    std::set<std::string> haveMessages;
    for (const gp::Descriptor* d : AllMessages(file)) haveMessages.insert(Relative(d->full_name()));
    EXPECT_EQ(haveMessages, wantMessages);

    std::vector<std::string> haveTopLevel;
    int fields = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
      haveTopLevel.push_back(file->message_type(i)->name());
      fields += FieldCount(file->message_type(i));
    }
    EXPECT_EQ(static_cast<int>(haveTopLevel.size()), spec.messages);
    EXPECT_EQ(fields, spec.fields);
    if (spec.ordered) {
      EXPECT_EQ(haveTopLevel, wantTopLevel);
    } else {
      std::sort(haveTopLevel.begin(), haveTopLevel.end());
      std::sort(wantTopLevel.begin(), wantTopLevel.end());
      EXPECT_EQ(haveTopLevel, wantTopLevel);
    }

    std::set<std::string> haveEnums, wantEnums;
    for (const EnumSpec& e : spec.enums) wantEnums.insert(e.name);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      haveEnums.insert(Relative(file->enum_type(i)->full_name()));
    }
    for (const gp::Descriptor* d : AllMessages(file)) {
      for (int i = 0; i < d->enum_type_count(); ++i) {
        haveEnums.insert(Relative(d->enum_type(i)->full_name()));
      }
    }
    EXPECT_EQ(haveEnums, wantEnums);
  }
}

TEST(WireSchema, EnumsHaveTheirValuesInOrder) {
  for (const FileSpec& spec : Schema()) {
    for (const EnumSpec& want : spec.enums) {
      SCOPED_TRACE(want.name);
      const gp::EnumDescriptor* e = gp::DescriptorPool::generated_pool()->FindEnumTypeByName(
          std::string(kPackage) + "." + want.name);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->file()->name(), spec.name);
      ASSERT_EQ(e->value_count(), static_cast<int>(want.values.size()));
      for (int i = 0; i < e->value_count(); ++i) {
        EXPECT_EQ(e->value(i)->name(), want.values[i].first);
        EXPECT_EQ(e->value(i)->number(), want.values[i].second);
      }
      EXPECT_EQ(e->reserved_range_count(), 0);
    }
  }
}

// A map field travels as repeated key/value entries under its own number:
// two configuration entries are two length-delimited records under number 3,
// each holding key 1 and value 2, and read back into a map with both.
TEST(WireSchema, MapFieldEncodesAsRepeatedEntries) {
  quilla::v6::SnapshotMetadata meta;
  (*meta.mutable_configuration())["a"] = "1";
  (*meta.mutable_configuration())["b"] = "2";
  std::string bytes = meta.SerializeAsString();

  using WFL = gp::internal::WireFormatLite;
  gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  std::map<std::string, std::string> entries;
  int records = 0;
  while (uint32_t tag = in.ReadTag()) {
    ASSERT_EQ(WFL::GetTagFieldNumber(tag), 3);
    ASSERT_EQ(WFL::GetTagWireType(tag), WFL::WIRETYPE_LENGTH_DELIMITED);
    std::string entry;
    ASSERT_TRUE(WFL::ReadBytes(&in, &entry));
    ++records;
    gp::io::CodedInputStream ein(reinterpret_cast<const uint8_t*>(entry.data()),
                                 static_cast<int>(entry.size()));
    std::string key, value;
    ASSERT_EQ(ein.ReadTag(), WFL::MakeTag(1, WFL::WIRETYPE_LENGTH_DELIMITED));
    ASSERT_TRUE(WFL::ReadBytes(&ein, &key));
    ASSERT_EQ(ein.ReadTag(), WFL::MakeTag(2, WFL::WIRETYPE_LENGTH_DELIMITED));
    ASSERT_TRUE(WFL::ReadBytes(&ein, &value));
    entries[key] = value;
  }
  EXPECT_EQ(records, 2);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  quilla::v6::SnapshotMetadata back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.configuration().size(), 2u);
  EXPECT_EQ(back.configuration().at("b"), "2");
}

}  // namespace
}  // namespace quillasrv::proto
