// svg_render <in.svg> <out.png|out.ico> [<out2> ...]: renders the SVG at its
// own size into each output file (format by extension). Runs offscreen.
#include <cstdio>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: svg_render <in.svg> <out>...\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "svg_render: cannot read %s\n", argv[1]);
    return 1;
  }
  const QSize size = renderer.defaultSize();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  for (int i = 2; i < argc; ++i) {
    if (!image.save(QString::fromLocal8Bit(argv[i]))) {
      std::fprintf(stderr, "svg_render: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
