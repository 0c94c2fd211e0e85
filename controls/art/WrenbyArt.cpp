// Draws the pictures of the product's graphics bundle ("Wrenby.rcc") at build time: the scan
// progress window's background, the seven pictures of its progress bar and the five-state faces
// of its two buttons. Keeping them as code lets every picture be rendered at its exact size.
//
// Usage: kg_wrenbyart <output folder>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

namespace {

// The glyph strips' transparent colour; the buttons take it from each strip's bottom-left pixel.
const QColor kTransparent(255, 0, 255);

// 12412975 as a 0x00BBGGRR number: the progress window's button colour.
const QColor kButton(0x2F, 0x67, 0xBD);

bool Save(const QImage& image, const QString& folder, const QString& name)
{
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "kg_wrenbyart: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

QImage Blank(int width, int height, QColor fill = Qt::transparent)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(fill);
    return image;
}

QImage Background()
{
    QImage image = Blank(270, 138);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    QLinearGradient body(0, 0, 0, 138);
    body.setColorAt(0, QColor(0xF4, 0xF7, 0xFB));
    body.setColorAt(1, QColor(0xDC, 0xE4, 0xEF));
    p.fillRect(image.rect(), body);
    // Title band behind the white title.
    QLinearGradient band(0, 0, 0, 24);
    band.setColorAt(0, QColor(0x3C, 0x7C, 0xD0));
    band.setColorAt(1, QColor(0x1F, 0x4E, 0x8C));
    p.fillRect(QRect(0, 0, 270, 24), band);
    // A small shield left of the title.
    QPainterPath shield;
    shield.moveTo(18, 4);
    shield.cubicTo(20.5, 5.5, 23, 6, 25.5, 6);
    shield.cubicTo(25.5, 13, 23, 17.5, 18, 20.5);
    shield.cubicTo(13, 17.5, 10.5, 13, 10.5, 6);
    shield.cubicTo(13, 6, 15.5, 5.5, 18, 4);
    p.setPen(QPen(QColor(0xE8, 0xF0, 0xFA), 1.2));
    p.setBrush(QColor(0x4F, 0x8F, 0xD6));
    p.drawPath(shield);
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(14.5, 12), QPointF(17, 15), QPointF(21.5, 9.5)}));
    // Frame, since the window has no border of its own.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(0x1F, 0x4E, 0x8C));
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, 269, 137);
    return image;
}

// One slice of the progress bar, 15 pixels high: a trough or the fill, with its outline.
QImage BarSlice(int width, bool filled, bool leftEdge, bool rightEdge)
{
    QImage image = Blank(width, 15);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, 15);
    if (filled) {
        g.setColorAt(0, QColor(0x8F, 0xC8, 0xF5));
        g.setColorAt(0.5, QColor(0x3C, 0x8D, 0xDC));
        g.setColorAt(1, QColor(0x23, 0x62, 0xB0));
    } else {
        g.setColorAt(0, QColor(0xC9, 0xD2, 0xDE));
        g.setColorAt(1, QColor(0xF3, 0xF5, 0xF8));
    }
    p.fillRect(image.rect(), g);
    const QColor outline(0x7A, 0x8A, 0xA0);
    p.setPen(outline);
    p.drawLine(0, 0, width - 1, 0);
    p.drawLine(0, 14, width - 1, 14);
    if (leftEdge) {
        p.drawLine(0, 1, 0, 13);
        image.setPixelColor(0, 0, Qt::transparent);
        image.setPixelColor(0, 14, Qt::transparent);
    }
    if (rightEdge) {
        p.drawLine(width - 1, 1, width - 1, 13);
        image.setPixelColor(width - 1, 0, Qt::transparent);
        image.setPixelColor(width - 1, 14, Qt::transparent);
    }
    return image;
}

QImage BarRightEdge()
{
    QImage image = BarSlice(3, true, false, false);
    QPainter p(&image);
    p.setPen(QColor(0xD6, 0xEC, 0xFF));
    p.drawLine(2, 1, 2, 13);
    return image;
}

// Five faces side by side (up, disabled, down, exclusive, hot); the caption is drawn by the
// button on top of the face.
QImage ButtonStrip(int width, int height)
{
    QImage strip = Blank(width * 5, height, kTransparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor faces[5][2] = {
        {kButton.lighter(135), kButton},                      // up
        {QColor(0xC4, 0xC8, 0xCE), QColor(0xA6, 0xAB, 0xB3)}, // disabled
        {kButton.darker(130), kButton.darker(110)},           // down
        {kButton.darker(130), kButton.darker(110)},           // exclusive
        {kButton.lighter(160), kButton.lighter(115)},         // hot
    };
    for (int i = 0; i < 5; ++i) {
        const QRect face(i * width + 1, 0, width - 2, height);
        QLinearGradient g(0, 0, 0, height);
        g.setColorAt(0, faces[i][0]);
        g.setColorAt(1, faces[i][1]);
        p.fillRect(face.adjusted(0, 1, 0, -1), g);
        p.fillRect(QRect(i * width, 1, 1, height - 2), g);
        p.fillRect(QRect(i * width + width - 1, 1, 1, height - 2), g);
        p.fillRect(QRect(i * width + 1, 0, width - 2, 1), g);
        p.fillRect(QRect(i * width + 1, height - 1, width - 2, 1), g);
    }
    return strip;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kg_wrenbyart <output folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "kg_wrenbyart: cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = Save(Background(), folder, QStringLiteral("SCANPROGRESS_BACKGROUND"));
    ok = Save(BarSlice(4, false, false, false), folder, QStringLiteral("PROGRESSS_CONTAINEREMPTY")) && ok;
    ok = Save(BarSlice(2, false, true, false), folder, QStringLiteral("PROGRESSS_CONTAINERLEFTEDGEEMPTY")) &&
         ok;
    ok = Save(BarSlice(2, false, false, true), folder, QStringLiteral("PROGRESSS_CONTAINERRIGHTEDGEEMPTY")) &&
         ok;
    ok = Save(BarSlice(4, true, false, false), folder, QStringLiteral("PROGRESSS_CONTAINERFILLED")) && ok;
    ok = Save(BarSlice(2, true, true, false), folder, QStringLiteral("PROGRESSS_CONTAINERLEFTEDGEFILLED")) &&
         ok;
    ok = Save(BarSlice(2, true, false, true), folder, QStringLiteral("PROGRESSS_CONTAINERRIGHTEDGEFILLED")) &&
         ok;
    ok = Save(BarRightEdge(), folder, QStringLiteral("PROGRESSS_BARRIGHTEDGE")) && ok;
    ok = Save(ButtonStrip(74, 22), folder, QStringLiteral("SCANPROGRESS_CANCEL")) && ok;
    ok = Save(ButtonStrip(103, 22), folder, QStringLiteral("SCANPROGRESS_HIDE")) && ok;
    return ok ? 0 : 1;
}
