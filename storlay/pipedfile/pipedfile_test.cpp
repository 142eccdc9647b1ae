#include "storlay/pipedfile/pipedfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

namespace storlay::pipedfile {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> B(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The storage side of an upload: reads the pipe to its end and closes the
// reader end with the outcome.
class UploadTask {
 public:
  // reject: the storage refuses the content; completeOnAbort: it finishes
  // even after an abort (a misbehaving store).
  UploadTask(std::shared_ptr<PipeReader> r, Error reject = Error(), bool completeOnAbort = false)
      : t_([this, r, reject, completeOnAbort] {
          char buf[7];  // small reads exercise the lock-step
          while (true) {
            auto n = r->Read(std::as_writable_bytes(std::span<char>(buf)));
            if (!n) {
              if (n.error().Is(ErrWriteAborted) && !completeOnAbort) {
                (void)r->Close(platform::errors::New("upload given up"));
                return;
              }
              break;
            }
            stored.append(buf, *n);
          }
          (void)r->Close(reject);
        }) {}
  ~UploadTask() { t_.join(); }
  std::string stored;

 private:
  std::thread t_;
};

std::unique_ptr<File> NewUpload(std::shared_ptr<PipeReader>& r) {
  auto p = NewPipe();
  EXPECT_TRUE(p);
  r = p->first;
  return File::NewWriter("/up/x", p->first, p->second, nullptr);
}

std::string ReadAll(ReadCloser& r) {
  std::string out;
  char buf[5];
  while (true) {
    auto n = r.Read(std::as_writable_bytes(std::span<char>(buf)));
    if (!n) {
      EXPECT_TRUE(n.error().Is(platform::ErrEOF)) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

TEST(PipedFile, SequentialUploadAndReadBack) {
  std::shared_ptr<PipeReader> r;
  auto f = NewUpload(r);
  std::string stored;
  {
    UploadTask task(r);
    std::string a(10, 'a'), b(20, 'b'), c(30, 'c');
    ASSERT_TRUE(f->Write(B(a)));
    ASSERT_TRUE(f->Write(B(b)));
    ASSERT_TRUE(f->Write(B(c)));
    auto back = f->ReopenContent(platform::Background());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->size, 60);
    EXPECT_EQ(ReadAll(*back->reader), a + b + c) << "the 60th byte is served from the snapshot";
    EXPECT_TRUE(back->reader->Close());
    EXPECT_TRUE(f->Close());
    EXPECT_EQ(task.stored, a + b + c) << "Close waits for the store to finish";
    EXPECT_TRUE(f->Close());
    EXPECT_EQ(f->BytesWritten(), 60);
  }
}

TEST(PipedFile, CoverageTable) {
  struct Step {
    bool positioned;
    int64_t off, len;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t want;  // -1: gaps
  } cases[] = {
      {"nothing", {}, 0},
      {"gap then fill", {{true, 100, 100}, {true, 0, 100}}, 200},
      {"gap only", {{true, 100, 100}}, -1},
      {"rewrite", {{true, 0, 10}, {true, 0, 10}, {true, 10, 5}}, -1},
      {"mixed", {{false, 0, 10}, {true, 10, 10}}, -1},
      {"adjacent spans join", {{true, 20, 10}, {true, 10, 10}, {true, 0, 10}}, 30},
      {"overlap ahead", {{true, 20, 10}, {true, 25, 10}, {true, 0, 20}}, -1},
  };
  for (auto& c : cases) {
    Coverage cov;
    for (auto& s : c.steps) {
      if (s.positioned)
        cov.NoteAt(s.off, s.len, std::byte{1});
      else
        cov.NoteSequential(s.len, std::byte{1});
    }
    auto snap = cov.Snapshot();
    if (c.want < 0) {
      EXPECT_FALSE(snap) << c.name;
    } else {
      ASSERT_TRUE(snap) << c.name;
      EXPECT_EQ(snap->first, c.want) << c.name;
    }
  }
  // 4096 pending ranges (each leaving a gap) are tracked and join the
  // prefix once it reaches them; the 4097th marks the spool unreadable.
  auto descending = [](int64_t spans) {
    Coverage c;
    for (int64_t off = spans; off >= 1; --off) c.NoteAt(off, 1, std::byte{1});
    c.NoteAt(0, 1, std::byte{1});
    return c.Snapshot();
  };
  auto ok = descending(4096);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 4097);
  EXPECT_FALSE(descending(4097));
}

TEST(PipedFile, PositionedUploadReadsBackOnceGapFree) {
  std::shared_ptr<PipeReader> r;
  auto f = NewUpload(r);
  UploadTask task(r);
  std::string hi(100, 'h'), lo(100, 'l');
  ASSERT_TRUE(f->WriteAt(B(hi), 100));
  EXPECT_TRUE(f->ReopenContent(platform::Background()).error() == ErrContentHasGaps);
  ASSERT_TRUE(f->WriteAt(B(lo), 0));
  auto back = f->ReopenContent(platform::Background());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 200);
  EXPECT_EQ(ReadAll(*back->reader), lo + hi);
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(task.stored, lo + hi);
}

TEST(PipedFile, OneByteAndEmptyReadBack) {
  std::shared_ptr<PipeReader> r;
  auto f = NewUpload(r);
  UploadTask task(r);
  auto empty = f->ReopenContent(platform::Background());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0);
  std::byte b[4];
  EXPECT_TRUE(empty->reader->Read(b).error().Is(platform::ErrEOF));
  ASSERT_TRUE(f->Write(B("z")));
  auto one = f->ReopenContent(platform::Background());
  ASSERT_TRUE(one);
  auto n = one->reader->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(b[0], std::byte{'z'});
  EXPECT_TRUE(f->Close());
}

TEST(PipedFile, AbortWhileTaskGivesUp) {
  std::shared_ptr<PipeReader> r;
  auto f = NewUpload(r);
  {
    UploadTask task(r);
    ASSERT_TRUE(f->Write(B("some bytes")));
    EXPECT_TRUE(f->Abort(platform::errors::New("client went away")));
    EXPECT_TRUE(f->Close()) << "a later Close returns the abort's outcome";
    EXPECT_TRUE(f->Write(B("more")).error() == ErrWriteAborted);
    EXPECT_TRUE(f->ReopenContent(platform::Background()).error() == ErrWriteAborted);
  }
  std::shared_ptr<PipeReader> r2;
  auto g = NewUpload(r2);
  UploadTask stubborn(r2, Error(), /*completeOnAbort=*/true);
  ASSERT_TRUE(g->Write(B("x")));
  auto st = g->Abort(Error());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the storage finished the upload although it was aborted, the content was committed");
}

TEST(PipedFile, RejectedUploadIsTheCloseError) {
  std::shared_ptr<PipeReader> r;
  auto f = NewUpload(r);
  Error rejected = platform::errors::New("quota exceeded at the store");
  UploadTask task(r, rejected);
  ASSERT_TRUE(f->Write(B("payload")));
  auto st = f->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == rejected);
  EXPECT_TRUE(f->Close().error() == rejected) << "the second Close does not act again";
}

TEST(PipedFile, ReadBackCancellation) {
  std::shared_ptr<PipeReader> r;
  auto f = NewUpload(r);
  UploadTask task(r);
  ASSERT_TRUE(f->Write(B("0123456789")));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto back = f->ReopenContent(ctx);
  ASSERT_TRUE(back);
  std::byte b[3];
  ASSERT_TRUE(back->reader->Read(b));
  cancel();  // between reads: nothing is aborted
  auto n = back->reader->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error() == platform::ErrCanceled);
  EXPECT_TRUE(back->reader->Close());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(f->Write(B("more")));
  EXPECT_TRUE(f->Close());
}

TEST(PipedFile, ReadSideFile) {
  auto p = NewPipe();
  ASSERT_TRUE(p);
  auto [reader, writer] = *p;
  std::thread download([w = writer] {
    (void)w->Write(B("content from offset"));
    (void)w->Close();
  });
  auto f = File::New("/dl", reader, 40, nullptr);
  EXPECT_EQ(*f->Seek(40, 0), 40);
  EXPECT_TRUE(f->Seek(0, 0).error() == ErrNotSupported);
  EXPECT_TRUE(f->Write(B("x")).error().Message() == "unable to write to this cloud file");
  std::string got;
  char buf[8];
  while (true) {
    auto n = f->Read(std::as_writable_bytes(std::span<char>(buf)));
    if (!n) {
      EXPECT_TRUE(n.error().Is(platform::ErrEOF));
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "content from offset");
  EXPECT_TRUE(f->Close());
  download.join();
  EXPECT_TRUE(f->ReopenContent(platform::Background()).error() == ErrNotSupported);
  auto w = File::NewWriter("/w", p->first, p->second, nullptr);
  EXPECT_EQ(w->Read(std::as_writable_bytes(std::span<char>(buf))).error().Message(),
            "unable to read from this cloud file");
}

TEST(Pipe, Properties) {
  auto p = NewPipe();
  ASSERT_TRUE(p);
  auto [r, w] = *p;
  // The writer waits for the reader to ask.
  std::atomic<bool> wrote{false};
  std::promise<void> writing;
  std::thread writer([&, w = w] {
    writing.set_value();
    (void)w->Write(B("abc"));
    wrote = true;
  });
  writing.get_future().wait();
  // A writer that ran ahead would be done well within this time.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote) << "the writer never runs ahead of the reader";
  std::byte buf[2];
  auto n = r->Read(buf);  // asks for 3 bytes: wakes the writer
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  writer.join();
  // Closing the writer with an error fails later reads with it after the
  // content; closing waits for the reader.
  Error boom = platform::errors::New("boom");
  std::thread closer([&, w = w] { (void)w->Close(boom); });
  auto rest = r->Read(buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 1u);
  auto after = r->Read(buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error() == boom);
  (void)r->Close();  // lets the writer's close return
  closer.join();
  EXPECT_TRUE(w->WaitReaderClosed().Is(platform::ErrEOF));
  EXPECT_TRUE(r->Read(buf).error() == ErrClosedPipe);
  // A closed reader fails the writer's writes with its close error.
  auto q = NewPipe();
  Error gone = platform::errors::New("store gone");
  (void)q->first->Close(gone);
  EXPECT_TRUE(q->second->Write(B("x")).error() == gone);
}

}  // namespace
}  // namespace storlay::pipedfile
