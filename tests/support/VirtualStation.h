// kvrctl's station on a virtual clock: every port a scripted line of the test's, every timer of
// every port on the one clock, blocking work done at once. A port can be made to stall in a
// blocking call (its device's open never returns until the test lets it), and a descriptor is
// looked at between steps, as the real loop watches it.
#pragma once

#include "Station.h"
#include "support/FakeLine.h"

#include <poll.h>

#include <QSet>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kvr::test {

class TVirtualStation final : public cli::IStation, private IBlockingWork {
 public:
  TVirtualClock clock;

  // A port with a line of its own on the clock, and the module on it (or none); its device is
  // there when `plugged`.
  TFakeLink& AddPort(const QString& name, std::shared_ptr<TFakeModule> module = nullptr,
                     bool plugged = true) {
    auto& line = m_lines[name];
    line = std::make_unique<TFakeLink>(clock);
    if (plugged) line->Plug(name, std::move(module));
    return *line;
  }
  TFakeLink& Line(const QString& name) { return *m_lines.at(name); }

  // The port's device open does not return until Release.
  void Stall(const QString& port) { m_stalled.insert(port); }
  void Release() {
    m_stalled.clear();
    for (auto& then : std::exchange(m_held, {}))
      then();
  }
  bool Held() const { return !m_held.empty(); }

  std::unique_ptr<ISerialLink> NewLink(const QString& port) override {
    return std::make_unique<TProxy>(*this, port);
  }
  std::unique_ptr<IStepTimer> NewTimer() override { return clock.NewTimer(); }
  IBlockingWork& Work() override { return *this; }
  qint64 NowMs() const override { return clock.now(); }
  bool Knows(const QString& port) const override { return m_lines.count(port) > 0; }
  // A scripted line has no device for others to hold.
  QString OtherReaders(const QString&) const override { return {}; }
  QStringList Ports() const override {
    QStringList ports;
    for (const auto& [name, line] : m_lines)
      ports << name;
    return ports;
  }
  void Watch(int fd, std::function<void()> readable) override {
    m_watched.push_back({fd, std::move(readable)});
  }
  void Unwatch(int fd) override {
    std::erase_if(m_watched, [fd](const auto& watched) { return watched.first == fd; });
  }
  void WatchPorts(std::function<void()>) override {}

  // Runs until `finished`, or gives up with a warning when nothing more is due, or after an
  // hour of virtual time: a run that should have ended.
  void Run(const std::function<bool()>& finished) override {
    const qint64 limit = clock.now() + 3'600'000;
    for (;;) {
      LookAtDescriptors();
      if (finished()) return;
      if (clock.now() <= limit && clock.RunNext()) continue;
      qWarning("the run on the virtual station has not ended, and nothing ends it");
      return;
    }
  }

 private:
  // The port's line, as the port's session sees it; opening a stalled port's device holds up
  // whatever follows it.
  class TProxy final : public ISerialLink {
   public:
    TProxy(TVirtualStation& station, QString port) : m_station(station), m_port(std::move(port)) {}
    bool Open(const QString& name) override {
      if (m_station.m_stalled.contains(m_port)) m_station.m_stalling = true;
      return Link().Open(name);
    }
    bool IsOpen() const override { return Link().IsOpen(); }
    bool DeviceLost() const override { return Link().DeviceLost(); }
    const TSerialError& LastError() const override { return Link().LastError(); }
    bool DeviceAvailable(const QString& name) const override {
      return Link().DeviceAvailable(name);
    }
    bool SetLine9600_8N1() override { return Link().SetLine9600_8N1(); }
    void DropRtsDtr() override { Link().DropRtsDtr(); }
    void PurgeAll() override { Link().PurgeAll(); }
    void PurgeReceive() override { Link().PurgeReceive(); }
    bool Send(const std::uint8_t* bytes, int n) override { return Link().Send(bytes, n); }
    int PendingCount() override { return Link().PendingCount(); }
    int Receive(std::uint8_t* buffer, int n) override { return Link().Receive(buffer, n); }
    void Close() override { Link().Close(); }

   private:
    TFakeLink& Link() const { return *m_station.m_lines.at(m_port); }
    TVirtualStation& m_station;
    const QString m_port;
  };

  void Run(std::function<void()> work, std::function<void()> then) override {
    m_stalling = false;
    work();
    if (std::exchange(m_stalling, false))
      m_held.push_back(std::move(then));
    else
      then();
  }

  void LookAtDescriptors() {
    // A copy: a descriptor may be given up from inside its own call.
    const auto watched = m_watched;
    for (const auto& [fd, readable] : watched) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) > 0) readable();
    }
  }

  std::map<QString, std::unique_ptr<TFakeLink>> m_lines;
  QSet<QString> m_stalled;
  bool m_stalling = false;
  std::vector<std::function<void()>> m_held;
  std::vector<std::pair<int, std::function<void()>>> m_watched;
};

}  // namespace kvr::test
