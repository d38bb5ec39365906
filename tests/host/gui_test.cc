// The Qt window of cardsrv-gui under Qt's offscreen platform: its layout, the log lines of
// start-up and of a served call, the error box, closing, and the program binary itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "host/main_form.h"
#include "host/qt/qt_window.h"
#include "support/process.h"

namespace cardsrv::host {
namespace {

using cardsrv::testing::Exchange;
using cardsrv::testing::FreePort;
using cardsrv::testing::PostRequest;
using cardsrv::testing::Source;
using cardsrv::testing::TempDir;

class GuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  static void TearDownTestSuite() { application_.reset(); }

  std::string WriteConfig(const std::string& port) {
    return cardsrv::testing::WriteConfig(dir_.path(), port).string();
  }

  // Runs `step` every 10 ms on the window thread until it returns true. Still waiting after a
  // minute, the test fails (naming what it `awaits`) and the program is ended (the error box,
  // then the window), so that what never comes ends the test instead of hanging it.
  static void Every10ms(QtMainWindow* window, std::string awaits, std::function<bool()> step) {
    auto* timer = new QTimer(window);  // owned by its Qt parent
    const auto deadline = cardsrv::testing::Clock::now() + std::chrono::seconds(60);
    auto tick = [window, timer, deadline, awaits = std::move(awaits), step = std::move(step),
                 gave_up = false]() mutable {
      if (!gave_up && step()) {
        timer->stop();
        return;
      }
      if (!gave_up && cardsrv::testing::Clock::now() < deadline) {
        return;
      }
      if (!gave_up) {
        gave_up = true;
        ADD_FAILURE() << "still waiting after a minute for " << awaits;
      }
      if (QWidget* box = QApplication::activeModalWidget()) {
        box->close();
      } else if (window->isVisible()) {
        window->close();
        timer->stop();
      }
    };
    QObject::connect(timer, &QTimer::timeout, window, std::move(tick));
    timer->start(10);
  }

  static std::unique_ptr<QApplication> application_;
  TempDir dir_;
};

std::unique_ptr<QApplication> GuiTest::application_;

TEST_F(GuiTest, LayoutStartUpLinesAndAServedCall) {
  const int port = FreePort();
  const std::string conf = WriteConfig(std::to_string(port));
  QtMainWindow window;
  const CommandLine command_line("/usr/bin/cardsrv-gui", {"confFileName=" + conf});

  std::atomic<bool> call_done{false};
  std::optional<std::string> reply;
  std::thread client;
  bool checked_layout = false;
  Every10ms(&window, "the window, then the call served while it runs", [&] {
    if (!window.isVisible()) {
      return false;
    }
    if (!checked_layout) {
      checked_layout = true;
      EXPECT_EQ(window.windowTitle(), "<>");
      // The frame sits at 560, 295; the client area is 605 by 274.
      EXPECT_EQ(window.pos(), QPoint(560, 295));
      EXPECT_EQ(window.size(), QSize(605, 274));
      QPlainTextEdit* log = window.meInfo();
      EXPECT_EQ(log->geometry(), QRect(16, 16, 577, 249));
      EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::NoWrap);
      EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
      EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
      EXPECT_TRUE(log->isReadOnly());
      EXPECT_EQ(log->toPlainText().toStdString(),
                conf + "\nFile exists\nSet up\nParams: confFileName=" + conf +
                    "\nConfiguration file: " + conf + "\nPort: " + std::to_string(port));
      // The log is anchored on all four sides.
      window.resize(805, 474);
      EXPECT_EQ(log->geometry(), QRect(16, 16, 777, 449));
      window.resize(605, 274);
      // A call from a connection thread appends on this thread while it keeps running.
      client = std::thread([&] {
        reply = Exchange(port, PostRequest("/api/pdsanyoperation", Source("examples/onecard.xml")));
        call_done = true;
      });
      return false;
    }
    if (!call_done) {
      return false;
    }
    client.join();
    EXPECT_TRUE(reply && reply->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(
        window.meInfo()->toPlainText().endsWith("\nCommand: pdsanyoperation\nCmd [CQOneCard]: 5"))
        << window.meInfo()->toPlainText().toStdString();
    EXPECT_TRUE(window.grab().save(QString::fromStdString(CARDSRV_SCREENSHOT)));
    window.close();
    return true;
  });
  EXPECT_EQ(RunProgram(window, command_line), 0);
  EXPECT_FALSE(Exchange(port, "GET / HTTP/1.0\r\n\r\n")) << "the server is gone after closing";
}

TEST_F(GuiTest, StartUpFailureShowsTheErrorBox) {
  QtMainWindow window;
  const CommandLine command_line("/usr/bin/cardsrv-gui.bin",
                                 {"confFileName=" + WriteConfig("65536")});
  QString title;
  QString text;
  Every10ms(&window, "the error box, then the window", [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      box->accept();
      return false;
    }
    if (!window.isVisible()) {
      return false;
    }
    window.close();
    return true;
  });
  EXPECT_EQ(RunProgram(window, command_line), 0);
  EXPECT_EQ(title, "cardsrv-gui");
  EXPECT_EQ(text, "Range check error.");
  EXPECT_TRUE(window.meInfo()->toPlainText().endsWith("\nFile exists\nSet up"));
}

// A close signal used to close only the window behind the start-up error box: the box stayed
// open, the window opened after it, and the program ran on.
TEST_F(GuiTest, CloseSignalEndsTheProgramWhileTheErrorBoxIsOpen) {
  QtMainWindow window;
  window.CloseOnSignals();
  const CommandLine command_line("/usr/bin/cardsrv-gui", {"confFileName=" + WriteConfig("65536")});
  bool signalled = false;
  Every10ms(&window, "the close signal to end the program", [&] {
    if (!signalled && qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr) {
      signalled = true;
      ::kill(::getpid(), SIGTERM);
    }
    return false;  // the signal ends the program, and these steps with it
  });
  EXPECT_EQ(RunProgram(window, command_line), 0);
  EXPECT_TRUE(signalled);
  EXPECT_FALSE(window.isVisible());
}

// Closing the window while calls run: the server goes first while the window keeps taking
// the appends of the connection threads, so nothing deadlocks and no reply is cut.
TEST_F(GuiTest, ClosingWhileCallsRunLosesNoReply) {
  const int port = FreePort();
  QtMainWindow window;
  const CommandLine command_line("/usr/bin/cardsrv-gui",
                                 {"confFileName=" + WriteConfig(std::to_string(port))});
  const std::string request = PostRequest("/api/pdsanyoperation", Source("examples/onecard.xml"));
  const std::string expected = Source("tests/data/responses/onecard.response.xml");
  std::atomic<bool> stop{false};
  std::atomic<int> complete{0};
  std::atomic<int> broken{0};
  std::vector<std::thread> clients;
  Every10ms(&window, "20 whole replies before closing", [&] {
    if (!window.isVisible()) {
      return false;
    }
    if (clients.empty()) {
      for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
          while (!stop) {
            const std::optional<std::string> reply = Exchange(port, request);
            if (!reply || reply->empty()) {
              continue;  // refused or closed before a reply started
            }
            (cardsrv::testing::ReplyBody(*reply) == expected ? complete : broken)++;
          }
        });
      }
      return false;
    }
    if (complete < 20) {
      return false;
    }
    window.close();
    return true;
  });
  EXPECT_EQ(RunProgram(window, command_line), 0);
  stop = true;
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_GE(complete, 20);
  EXPECT_EQ(broken, 0);
}

// The log keeps the newest lines, in order, from the window's thread and from other threads,
// with empty lines kept as lines of their own; it follows the newest line while the view is at
// the bottom and stays put once the operator has scrolled up.
TEST_F(GuiTest, LogKeepsTheNewestLinesInOrderAndFollowsTheEnd) {
  QtMainWindow window;
  window.show();
  QPlainTextEdit* log = window.meInfo();
  window.AppendLine("");
  window.AppendLine("");
  window.AppendLine("third");
  EXPECT_EQ(log->toPlainText().toStdString(), "\n\nthird");

  // Lines from other threads arrive with the next turn of the event loop, each whole; a line
  // of the window's thread shows after every line queued before it.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&window, t] {
      for (int i = 0; i < 500; ++i) {
        window.AppendLine("thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  window.AppendLine("after the threads");
  EXPECT_EQ(log->blockCount(), 3 + 4 * 500 + 1);
  EXPECT_EQ(log->document()->lastBlock().text(), "after the threads");
  std::vector<int> next(4, 0);
  for (QTextBlock block = log->document()->findBlockByNumber(3);
       block.isValid() && block.blockNumber() < 3 + 2000; block = block.next()) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(block.text().toLatin1().constData(), "thread %d line %d", &t, &i), 2)
        << block.text().toStdString();
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "lines of one thread keep their order";
  }

  // Past the limit the oldest lines go.
  for (int i = 0; i < QtMainWindow::kMaxLogLines; ++i) {
    window.AppendLine("line " + std::to_string(i));
  }
  QApplication::processEvents();
  EXPECT_EQ(log->blockCount(), QtMainWindow::kMaxLogLines);
  EXPECT_EQ(log->document()->firstBlock().text(), "line 0");
  window.AppendLine("one more");
  EXPECT_EQ(log->blockCount(), QtMainWindow::kMaxLogLines);
  EXPECT_EQ(log->document()->firstBlock().text(), "line 1");
  EXPECT_EQ(log->document()->lastBlock().text(), "one more");

  // The view is at the newest line and follows it.
  QApplication::processEvents();
  QScrollBar* bar = log->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  window.AppendLine("newest");
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), bar->maximum());
  // Scrolled up, the view stays on the lines the operator put it on (its position moves by the
  // oldest line that went).
  bar->setValue(bar->maximum() / 2);
  QApplication::processEvents();
  const QString top = log->cursorForPosition(QPoint(0, 0)).block().text();
  window.AppendLine("not followed");
  QApplication::processEvents();
  EXPECT_EQ(log->cursorForPosition(QPoint(0, 0)).block().text(), top);
  EXPECT_LT(bar->value(), bar->maximum() / 2 + 2);
}

// Qt used to take its own options out of the argument list and act on them: the value after
// -qwindowgeometry vanished with it (here the configuration file), -reverse and -platform were
// obeyed. Every argument is the program's.
TEST(GuiProgram, ServesAndEndsWithCodeZeroOnTerminate) {
  struct Case {
    const char* note;
    std::vector<std::string> before;  // arguments before confFileName=...
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the configuration file alone", {}, {}},
      {"with options Qt would take", {"-qwindowgeometry"}, {"-reverse", "-platform", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    const int port = FreePort();
    std::vector<std::string> args = {CARDSRV_GUI_BINARY};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.push_back("confFileName=" +
                   cardsrv::testing::WriteConfig(dir.path(), std::to_string(port)).string());
    args.insert(args.end(), c.after.begin(), c.after.end());
    cardsrv::testing::ChildProcess gui(args, dir.path(), {"QT_QPA_PLATFORM=offscreen"});
    // Calls until one is answered: the start-up lines go to the window, not to the output.
    std::optional<std::string> reply;
    const auto deadline = cardsrv::testing::Clock::now() + std::chrono::seconds(10);
    while (!reply && cardsrv::testing::Clock::now() < deadline) {
      reply = Exchange(
          port, PostRequest("/api/pdsgetmaxprotocol", Source("examples/getmaxprotocol.xml")));
      gui.Drain(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reply) << gui.Stderr();
    EXPECT_EQ(cardsrv::testing::ReplyBody(*reply),
              Source("tests/data/responses/getmaxprotocol.response.xml"));
    gui.Signal(SIGTERM);
    EXPECT_EQ(gui.WaitExit(), 0) << gui.Stderr();
  }
}

// The window thread's kernel wait channel, such as "do_sys_poll" while it waits for events.
std::string WaitChannel(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string channel;
  std::getline(in, channel);
  return channel;
}

// SIGTERM and SIGINT used to leave the program running while its start-up error box was open
// (only SIGKILL ended it), and to kill it outright before its window existed.
TEST(GuiProgram, CloseSignalsEndTheProgramWithCodeZeroWhileTheErrorBoxIsOpen) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    const std::string conf = cardsrv::testing::WriteConfig(dir.path(), "70000").string();
    cardsrv::testing::ChildProcess gui({CARDSRV_GUI_BINARY, "confFileName=" + conf}, dir.path(),
                                       {"QT_QPA_PLATFORM=offscreen"});
    // The port fails start-up, so the window thread's first wait for events is the error box's.
    // (A signal that comes earlier must end the program all the same.)
    const auto deadline = cardsrv::testing::Clock::now() + std::chrono::seconds(10);
    while (WaitChannel(gui.pid()).find("poll") == std::string::npos &&
           cardsrv::testing::Clock::now() < deadline) {
      gui.Drain(std::chrono::milliseconds(10));
    }
    gui.Signal(signal_number);
    EXPECT_EQ(gui.WaitExit(), 0) << gui.Stderr();
  }
}

}  // namespace
}  // namespace cardsrv::host
