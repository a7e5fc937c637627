// The shared-memory frame reader against a writer of the block format.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QScopeGuard>
#include <QTemporaryDir>

#include "PANELHOST/src/NV12VideoSource.h"
#include "PANELHOST/src/VFrameReader.h"
#include "PANELHOST/tests/TestFrameWriter.h"
#include "PANELHOST/tests/TestSupport.h"
#include "tests/support/protected_fifos.h"
#include "tests/support/qtest_support.h"

// Tests the shared-memory frame reader against a writer of the block format. Each test gets a
// fresh writer and a reader already connected to it. The writer fills the block and signals the
// event, and the reader waits on the event and then reads, reporting kOk, kInvalid for a header
// that does not hold up, or kBusy while a write is open. Other tests check which blocks connect()
// refuses: too small, owned by another user, open to others, holding unreserved pages, a FIFO in
// the block's place, or a missing block or event.
class VideoTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestFrameWriter> m_writer;
  std::unique_ptr<VFrameReader> m_reader;
  // Counts init() calls, so each test function and each data row gets names of its own.
  int m_run = 0;

  // Joins the pid and the run count, so parallel runs and leftovers of earlier tests never clash.
  // For example, name("shm") in the third run of pid 1234 is "panelhost_video_shm_1234_3".
  std::string name(const char* what) {
    return std::string("panelhost_video_") + what + "_" + std::to_string(getpid()) + "_" +
           std::to_string(m_run);
  }

 private slots:
  void init() {
    // Raised before any name is built, so this run's names differ from those of the previous one.
    ++m_run;
    m_writer = std::make_unique<TestFrameWriter>(name("shm"), name("event"));
    QVERIFY(m_writer->ok());
    m_reader = std::make_unique<VFrameReader>(m_writer->shmName(), m_writer->eventName());
    QVERIFY(m_reader->connect());
  }
  void cleanup() {
    // The reader goes first and lets go of its mapping and event before the writer that made them
    // is destroyed.
    m_reader.reset();
    m_writer.reset();
  }

  void fullHdFrameDelivered() {
    const auto pic = TestFrameWriter::Pattern(1920, 1080, 5);
    // NV12 is a full luma plane plus a chroma plane of half as many bytes: 1920 * 1080 = 2073600,
    // plus 1036800, gives 3110400.
    QCOMPARE(pic.size(), size_t(1920 * 1080 * 3 / 2));
    m_writer->write(42, 1920, 1080, pic);
    QCOMPARE(m_reader->wait(5000), VFrameReader::Wait::kSignalled);
    QVideoFrame frame;
    VFrameReader::Info info;
    QCOMPARE(m_reader->read(frame, info), VFrameReader::Read::kOk);
    QCOMPARE(info.frameIdx, 42u);
    QCOMPARE(frame.size(), QSize(1920, 1080));
    QCOMPARE(frame.pixelFormat(), QVideoFrameFormat::Format_NV12);
    QVERIFY(frame.map(QVideoFrame::ReadOnly));
    // Plane 0: row r holds r + 5 (mod 256); plane 1: 133 everywhere.
    for (int r : {0, 1, 255, 540, 1079}) {
      // Row 255 shows the wrap: 255 + 5 = 260, and 260 & 0xff = 4.
      const uchar* row = frame.bits(0) + r * frame.bytesPerLine(0);
      QCOMPARE(int(row[0]), (r + 5) & 0xff);
      QCOMPARE(int(row[1919]), (r + 5) & 0xff);
    }
    for (int r : {0, 539}) {
      // The chroma plane has half the rows (540, so 0 and 539 are its first and last) but the full
      // 1920 bytes per row, since U and V are interleaved.
      const uchar* row = frame.bits(1) + r * frame.bytesPerLine(1);
      QCOMPARE(int(row[0]), 133);
      QCOMPARE(int(row[1919]), 133);
    }
    frame.unmap();

    // Through the source into a sink.
    NV12VideoSource source;
    QVideoSink sink;
    source.setVideoFrame(frame);  // no sink: dropped
    source.setVideoSink(&sink);
    source.setVideoFrame(frame);
    QCOMPARE(sink.videoFrame().size(), QSize(1920, 1080));
  }

  void hostileHeadersRejected_data() {
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<qint64>("length");
    QTest::newRow("width 0") << 0 << 0 << 1080 << qint64(1000);
    QTest::newRow("height 0") << 0 << 1920 << 0 << qint64(1000);
    QTest::newRow("length 0") << 0 << 16 << 16 << qint64(0);
    // 3840 * 2160 * 3 / 2 = 12441600, so this length is one byte above a 4K picture.
    QTest::newRow("length above the largest picture") << 0 << 3840 << 2160 << qint64(12441601);
    // Stored through uint32_t in writeRaw(), so this is the largest length the header field can
    // carry.
    QTest::newRow("length of 4 GB") << 0 << 64 << 64 << qint64(0xFFFFFFFFu);
    QTest::newRow("length short of the picture") << 0 << 1920 << 1080 << qint64(1920 * 1080);
    QTest::newRow("length longer than the picture") << 0 << 16 << 16 << qint64(16 * 16 * 3 / 2 + 1);
    // The length is within the 4K bound, but a 65535 x 65535 picture cannot fit the block.
    QTest::newRow("picture larger than the block") << 0 << 65535 << 65535 << qint64(12441600);
    QTest::newRow("slot index out of range") << 7 << 16 << 16 << qint64(16 * 16 * 3 / 2);
    QTest::newRow("slot index 255") << 255 << 16 << 16 << qint64(16 * 16 * 3 / 2);
  }
  void hostileHeadersRejected() {
    QFETCH(int, slot);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(qint64, length);
    // writeRaw() stores the header fields as given with a 16 x 16 pattern, whatever the width,
    // height and length say.
    m_writer->writeRaw(9, width, height, uint32_t(length), TestFrameWriter::Pattern(16, 16, 0));
    // The first byte of the block is set to the row's slot value after the write, so only that
    // field is wrong in the slot rows.
    m_writer->view()[0] = uint8_t(slot);
    QCOMPARE(m_reader->wait(5000), VFrameReader::Wait::kSignalled);
    QVideoFrame frame;
    VFrameReader::Info info;
    // A rejected header must also leave the output frame invalid, not half filled.
    QCOMPARE(m_reader->read(frame, info), VFrameReader::Read::kInvalid);
    QVERIFY(!frame.isValid());
  }

  void newestFrameWins() {
    // Both writes come before any wait, so the reader sees only the state after the second one.
    m_writer->write(1, 64, 32, TestFrameWriter::Pattern(64, 32, 1));
    m_writer->write(2, 64, 32, TestFrameWriter::Pattern(64, 32, 2));
    QCOMPARE(m_reader->wait(5000), VFrameReader::Wait::kSignalled);
    QVideoFrame frame;
    VFrameReader::Info info;
    QCOMPARE(m_reader->read(frame, info), VFrameReader::Read::kOk);
    QCOMPARE(info.frameIdx, 2u);
    QVERIFY(frame.map(QVideoFrame::ReadOnly));
    QCOMPARE(int(frame.bits(0)[0]), 2);
    frame.unmap();
    // Two writes left one signal.
    QCOMPARE(m_reader->wait(50), VFrameReader::Wait::kTimeout);
  }

  void writeInProgressIsSkipped() {
    m_writer->write(3, 64, 32, TestFrameWriter::Pattern(64, 32, 3));
    VFrameShmWriteBegin(m_writer->view());  // the writer is at work again
    QVideoFrame frame;
    VFrameReader::Info info;
    // No wait is needed here: read() checks the write marker itself, and once VFrameShmWriteEnd()
    // closes it the same frame reads as kOk.
    QCOMPARE(m_reader->read(frame, info), VFrameReader::Read::kBusy);
    VFrameShmWriteEnd(m_writer->view());
    QCOMPARE(m_reader->read(frame, info), VFrameReader::Read::kOk);
  }

  void smallBlockNotMapped() {
    // The third argument makes a block of only 4096 bytes, which connect() refuses.
    TestFrameWriter small(name("small"), name("smallevent"), 4096);
    QVERIFY(small.ok());
    VFrameReader reader(small.shmName(), small.eventName());
    QVERIFY(!reader.connect());
    QVERIFY(!reader.connected());
  }

  // Only a block of our own user that nobody else may open is mapped: what
  // another user made, or what others could map too, is not shown.
  void foreignOrOpenBlockNotMapped_data() {
    QTest::addColumn<int>("owner");  // -1: ours
    QTest::addColumn<int>("mode");
    // Each row differs from the accepted case (ours, 0600) in exactly one respect: the mode or the
    // owner.
    QTest::newRow("ours, open to every user") << -1 << 0666;
    QTest::newRow("ours, open to the group") << -1 << 0640;
    QTest::newRow("another user's, owner-only") << 65534 << 0600;
    QTest::newRow("another user's, open to every user") << 65534 << 0666;
  }
  void foreignOrOpenBlockNotMapped() {
    QFETCH(int, owner);
    QFETCH(int, mode);
    if (owner >= 0 && geteuid() != 0) VELK_QSKIP_OR_FAIL("needs root to give the block to another user");
    TestFrameWriter block(name("foreign"), name("foreignevent"));
    QVERIFY(block.ok());
    block.write(1, 64, 32, TestFrameWriter::Pattern(64, 32, 1));
    // shm_open() names live as files under /dev/shm on Linux, so chmod and chown act on the block
    // directly.
    const std::string path = "/dev/shm/" + block.shmName();
    QCOMPARE(chmod(path.c_str(), mode_t(mode)), 0);
    if (owner >= 0) QCOMPARE(chown(path.c_str(), uid_t(owner), gid_t(owner)), 0);
    VFrameReader reader(block.shmName(), block.eventName());
    QVERIFY(!reader.connect());
    QVERIFY(!reader.connected());
    // Back to ours and owner-only: read.
    QCOMPARE(chown(path.c_str(), geteuid(), getegid()), 0);
    // Once the block is ours and owner-only again, the same reader object connects, so an earlier
    // refusal does not leave it unusable.
    QCOMPARE(chmod(path.c_str(), 0600), 0);
    QVERIFY(reader.connect());
  }

  // A block with pages not yet reserved (a hole, as a block only sized has
  // everywhere) could end the reader with SIGBUS in a full /dev/shm: it is
  // read once the writer has reserved them.
  void unreservedBlockNotMapped() {
    TestFrameWriter block(name("holes"), name("holesevent"));
    QVERIFY(block.ok());
    block.write(1, 64, 32, TestFrameWriter::Pattern(64, 32, 1));
    const int fd = shm_open(("/" + block.shmName()).c_str(), O_RDWR | O_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    // KEEP_SIZE keeps the block's length while freeing the 1 MiB of pages that start 1 MiB in,
    // leaving a hole in the middle.
    QCOMPARE(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 1 << 20, 1 << 20), 0);
    VFrameReader reader(block.shmName(), block.eventName());
    QVERIFY(!reader.connect());
    QVERIFY(!reader.connected());
    // Reserving the whole kVFrameBlockSize fills the hole, and connect() then succeeds.
    QCOMPARE(posix_fallocate(fd, 0, off_t(kVFrameBlockSize)), 0);
    close(fd);
    QVERIFY(reader.connect());
  }

  // Any user may put a FIFO at the block's name, and an open of a FIFO for
  // reading waits until someone opens it for writing: the reader opens the
  // name without waiting and reads nothing but a regular file, so its thread
  // stops when asked (Panelhost's quit joins it), whatever
  // fs.protected_fifos says; the log says what it found.
  void fifoAtTheBlocksNameHoldsNobody_data() {
    QTest::addColumn<int>("owner");  // -1: ours
    QTest::addColumn<int>("protectedFifos");
    QTest::newRow("another user's FIFO, protected_fifos 0") << 65534 << 0;
    QTest::newRow("another user's FIFO, protected_fifos 1") << 65534 << 1;
    QTest::newRow("our own owner-only FIFO, protected_fifos 0") << -1 << 0;
    QTest::newRow("our own owner-only FIFO, protected_fifos 1") << -1 << 1;
  }
  void fifoAtTheBlocksNameHoldsNobody() {
    QFETCH(int, owner);
    QFETCH(int, protectedFifos);
    if (geteuid() != 0) VELK_QSKIP_OR_FAIL("needs root to give the FIFO to another user and to set fs.protected_fifos");
    // The current fs.protected_fifos value is saved so the check below can prove the test put it
    // back.
    const int before = velk_test::ProtectedFifos::Read();
    const std::string shm = name("fifo");
    const std::string fifo = "/dev/shm/" + shm;
    QByteArray log;
    QCOMPARE(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO is removed even when a failed check returns early from the test.
    const auto removeFifo = qScopeGuard([&fifo] { unlink(fifo.c_str()); });
    // -1 in the owner column means the FIFO belongs to the effective user running the test.
    const uid_t uid = owner < 0 ? geteuid() : uid_t(owner);
    QCOMPARE(chown(fifo.c_str(), uid, uid), 0);
    QTemporaryDir dir;
    bool alone = false;
    {
      velk_test::ProtectedFifos setting;
      if (!setting.error().empty() || !setting.Set(protectedFifos))
        VELK_QSKIP_OR_FAIL(("fs.protected_fifos cannot be set here: " + setting.error()).c_str());
      log = testsupport::CaptureStderr(dir.path() + "/stderr.txt", [&] {
        // As the reader's thread: connect, and again after a pause, until
        // it is told to stop.
        std::atomic<bool> running{true};
        // The result goes into alone, and the message below reads false as the reader having
        // waited in the FIFO's open until the other end was opened.
        alone = velk_test::ReturnsWithoutTheFifo(fifo, [&] {
          // running is cleared after 300 ms, and the loop retries connect() every 50 ms until
          // then, like the reader's own thread when it is asked to stop.
          std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            running = false;
          });
          // Only the block name points at the FIFO; the event is the writer's real one.
          VFrameReader reader(shm, m_writer->eventName());
          while (running && !reader.connect()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          stopper.join();
        });
      });
      // The sysctl is restored while the setting object is still in scope, and the result is
      // checked.
      QVERIFY(setting.Restore());
    }
    QCOMPARE(velk_test::ProtectedFifos::Read(), before);
    QVERIFY2(alone, "the reader waited in the FIFO's open until the test opened its other end");
    // The log must name the block, say it found a FIFO and give the FIFO owner's uid.
    const QByteArray said = QByteArray("MapViewOfFile failed: block ") + shm.c_str() +
                            " a FIFO, not a shared-memory block, owned by uid " + QByteArray::number(uid) +
                            ", not read";
    QVERIFY2(log.contains(said), log.constData());
  }

  void missingBlockOrEvent() {
    // connect() needs both names: with the block missing, or with the event missing, it fails.
    VFrameReader noBlock(name("absent"), m_writer->eventName());
    QVERIFY(!noBlock.connect());
    VFrameReader noEvent(m_writer->shmName(), name("absentevent"));
    QVERIFY(!noEvent.connect());
    QVERIFY(!noEvent.connected());
  }
};

PANELHOST_TEST_MAIN(VideoTest)
#include "video_test.moc"
