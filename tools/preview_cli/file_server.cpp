// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/preview_cli/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pipeline/steady_clock.h"

namespace previewcli {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct FileServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::map<std::string, std::string> files;  // resource id -> path
  std::function<void(const ServedRequest&)> observer;
  ServedTotals totals;
  int in_flight = 0;

  // Books a finished request: totals, observer, idle wake-up.
  void Finish(ServedRequest record) {
    record.finished_ns = preview::SteadyNowNs();
    std::function<void(const ServedRequest&)> notify;
    {
      std::lock_guard<std::mutex> lock(mutex);
      totals.requests += 1;
      totals.bytes_sent += record.bytes_sent;
      notify = observer;
    }
    if (notify) notify(record);
    {
      std::lock_guard<std::mutex> lock(mutex);
      --in_flight;
    }
    idle.notify_all();
  }

  void Handle(const httplib::Request& request, httplib::Response& response);
};

void FileServer::Impl::Handle(const httplib::Request& request, httplib::Response& response) {
  ServedRequest record;
  record.started_ns = preview::SteadyNowNs();
  record.path = request.path;
  record.range = request.get_header_value("Range");
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++in_flight;
  }
  std::string file_path;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = files.find(request.path.substr(1));
    if (it != files.end()) file_path = it->second;
  }
  auto file = std::make_shared<FileHandle>(
      file_path.empty() ? -1 : open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file->get() < 0 || fstat(file->get(), &info) != 0) {
    response.status = record.status = 404;
    Finish(std::move(record));
    return;
  }
  const int64_t size = info.st_size;
  // One range only, and it must start inside the file (a suffix range always does).
  const bool unsatisfiable =
      request.ranges.size() > 1 ||
      (request.ranges.size() == 1 && request.ranges[0].first >= 0 &&
       (request.ranges[0].first >= size ||
        (request.ranges[0].second >= 0 && request.ranges[0].second < request.ranges[0].first)));
  if (unsatisfiable || size == 0) {
    response.status = record.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    Finish(std::move(record));
    return;
  }
  if (request.ranges.size() == 1 && request.ranges[0].second >= size) {
    // A range may end past the file: HTTP answers up to the last byte. The server
    // library applies the range after this handler without clamping it, so the
    // end is clamped here, in the request object the library owns and reads next.
    const_cast<httplib::Request&>(request).ranges[0].second = size - 1;
  }
  record.status = request.ranges.empty() ? 200 : 206;
  // The record travels with the answer; the server library applies the range and
  // asks the provider for the bytes at each offset, and calls the releaser once the
  // answer is over (also when the client went away or for HEAD).
  auto state = std::make_shared<ServedRequest>(std::move(record));
  response.set_header("Accept-Ranges", "bytes");
  response.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [file, state](size_t offset, size_t length, httplib::DataSink& sink) {
        char buffer[kChunkBytes];
        const size_t want = std::min(length, sizeof(buffer));
        const ssize_t got = pread(file->get(), buffer, want, static_cast<off_t>(offset));
        if (got <= 0) return false;
        if (!sink.write(buffer, static_cast<size_t>(got))) return false;
        state->bytes_sent += got;
        return true;
      },
      [this, state](bool) { Finish(*state); });
}

FileServer::FileServer() : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  impl.server.set_tcp_nodelay(true);
  impl.server.set_keep_alive_max_count(100000);
  impl.server.Get(R"(/[^/]+)",
                  [&impl](const httplib::Request& request, httplib::Response& response) {
                    impl.Handle(request, response);
                  });
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  for (int waited_ms = 0; !impl.server.is_running(); ++waited_ms) {
    if (waited_ms == 5000) {
      impl.server.stop();
      impl.thread.join();
      throw std::runtime_error("the file server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FileServer::~FileServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FileServer::port() const {
  return impl_->port;
}

void FileServer::Serve(const std::string& resource_id, const std::string& file_path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->files[resource_id] = file_path;
}

void FileServer::SetRequestObserver(std::function<void(const ServedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

ServedTotals FileServer::Totals() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->totals;
}

bool FileServer::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->idle.wait_for(lock, limit, [this] { return impl_->in_flight == 0; });
}

}  // namespace previewcli
