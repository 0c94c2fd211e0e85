// Draws the tray icon animations at build time, so the pictures live in the tree as code and
// every size is rendered crisply instead of scaled. Each image list becomes one horizontal strip
// per size ("ilBusy_16.png" is 20 frames of 16 x 16 side by side), which the tray window cuts
// back into frames.
//
// Usage: kg_trayart <output folder>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The shield outline in a 32-unit design square; painters are scaled to the frame size.
QPainterPath ShieldPath()
{
    QPainterPath path;
    path.moveTo(16, 2);
    path.cubicTo(20, 4.5, 24.5, 5.5, 28.5, 5.5);
    path.cubicTo(28.5, 17, 24, 25, 16, 30);
    path.cubicTo(8, 25, 3.5, 17, 3.5, 5.5);
    path.cubicTo(7.5, 5.5, 12, 4.5, 16, 2);
    path.closeSubpath();
    return path;
}

void DrawShield(QPainter& p, const QColor& top, const QColor& bottom, const QColor& rim)
{
    QLinearGradient fill(0, 2, 0, 30);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.setPen(QPen(rim, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(ShieldPath());
}

// The keel: a bold check mark, the product's "all is well" sign.
void DrawKeel(QPainter& p, const QColor& colour)
{
    QPainterPath mark;
    mark.moveTo(9.5, 15.5);
    mark.lineTo(14, 20.5);
    mark.lineTo(22.5, 10.5);
    p.setPen(QPen(colour, 3.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(mark);
}

void DrawExclamation(QPainter& p, const QColor& colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(14.1, 8, 3.8, 11.5), 1.9, 1.9);
    p.drawEllipse(QPointF(16, 23.2), 2.2, 2.2);
}

void DrawDormant(QPainter& p, int /*frame*/)
{
    DrawShield(p, QColor(0x4f, 0x8f, 0xd6), QColor(0x1f, 0x4e, 0x8c), QColor(0x16, 0x38, 0x66));
    DrawKeel(p, Qt::white);
}

// Work in progress: a bright dot runs round the shield with a fading tail, one step per frame.
void DrawBusy(QPainter& p, int frame)
{
    DrawShield(p, QColor(0x4f, 0x8f, 0xd6), QColor(0x1f, 0x4e, 0x8c), QColor(0x16, 0x38, 0x66));
    const QPointF centre(16, 15.5);
    const double radius = 7.5;
    for (int tail = 5; tail >= 0; --tail) {
        const double angle = 2 * kPi * (frame - tail) / 20.0 - kPi / 2;
        const QPointF at(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
        QColor colour(Qt::white);
        colour.setAlphaF(1.0 - tail / 6.0);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(at, 2.6 - tail * 0.25, 2.6 - tail * 0.25);
    }
}

// An alert that wants attention: the shield glows amber and fades back, once per 20 frames.
void DrawQuickAmber(QPainter& p, int frame)
{
    const double glow = 0.5 - 0.5 * std::cos(2 * kPi * frame / 20.0);
    const auto mix = [glow](const QColor& a, const QColor& b) {
        return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * glow),
                                static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * glow),
                                static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * glow));
    };
    DrawShield(p, mix(QColor(0xf0, 0xa0, 0x20), QColor(0xff, 0xd8, 0x5a)),
               mix(QColor(0xb8, 0x62, 0x00), QColor(0xf0, 0x98, 0x10)), QColor(0x7a, 0x40, 0x00));
    DrawExclamation(p, QColor(0x3a, 0x22, 0x00));
}

bool WriteStrip(const QString& folder, const QString& name, int frames,
                const std::function<void(QPainter&, int)>& draw)
{
    for (const int size : {16, 32}) {
        QImage strip(size * frames, size, QImage::Format_ARGB32_Premultiplied);
        strip.fill(Qt::transparent);
        QPainter p(&strip);
        p.setRenderHint(QPainter::Antialiasing);
        for (int frame = 0; frame < frames; ++frame) {
            p.save();
            p.translate(frame * size, 0);
            p.scale(size / 32.0, size / 32.0);
            draw(p, frame);
            p.restore();
        }
        p.end();
        const QString file = QStringLiteral("%1/%2_%3.png").arg(folder, name).arg(size);
        if (!strip.save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kg_trayart <output folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    const bool ok = WriteStrip(folder, QStringLiteral("ilDormant"), 1, DrawDormant) &&
                    WriteStrip(folder, QStringLiteral("ilBusy"), 20, DrawBusy) &&
                    WriteStrip(folder, QStringLiteral("ilQuickAmberCycle"), 20, DrawQuickAmber);
    return ok ? 0 : 1;
}
