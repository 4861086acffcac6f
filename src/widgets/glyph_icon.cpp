/*
 * Draws line icons as vectors behind Qt's icon engine interface. The QIcon returned by glyphIcon()
 * owns an engine holding a code point and a colour; Qt either has it paint directly or asks it for
 * a pixmap, and both routes end in paint(). That method maps a 24-unit grid onto the target
 * rectangle and sets pen and brush, then drawGlyph() adds the shapes. The engine keeps no pixmap,
 * so each request is drawn anew.
 */
#include "widgets/glyph_icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {

// Glyphs are drawn on a 24 × 24 grid and scaled to the requested rectangle.
constexpr qreal kGrid = 24.0;

// Sets no transform, pen or brush of its own, so paint() must have prepared them. In the calls
// below y grows downwards, while arc angles count sixteenths of a degree, counter-clockwise from
// three o'clock.
void drawGlyph(QPainter& p, char32_t codePoint) {
    switch (codePoint) {
        case Glyph::Tuning: {
            // The circle is centred on (12, 14), where the needle starts. From 200° the negative
            // span runs clockwise over the top to -20°, so both ends are level and the bottom
            // stays open.
            p.drawArc(QRectF(3, 5, 18, 18), 200 * 16, -220 * 16);
            p.drawLine(QPointF(12, 14), QPointF(16.5, 8.5));
            p.drawEllipse(QPointF(12, 14), 1.2, 1.2);
            p.drawLine(QPointF(5, 18.5), QPointF(19, 18.5));
            break;
        }
        case Glyph::Settings: {
            p.drawEllipse(QPointF(12, 12), 3, 3);
            p.drawEllipse(QPointF(12, 12), 6.5, 6.5);
            for (int i = 0; i < 8; ++i) {
                const qreal a = qDegreesToRadians(i * 45.0);
                p.drawLine(QPointF(12 + 6.5 * qCos(a), 12 + 6.5 * qSin(a)),
                           QPointF(12 + 9.5 * qCos(a), 12 + 9.5 * qSin(a)));
            }
            break;
        }
        case Glyph::Edit: {
            const QPointF pencil[] = {{15, 4.5}, {19.5, 9}, {9, 19.5}, {4.5, 19.5}, {4.5, 15}};
            p.drawPolygon(pencil, 5);
            p.drawLine(QPointF(12.5, 7), QPointF(17, 11.5));
            break;
        }
        case Glyph::SerialPort: {
            // A plug: two prongs, the body and its cable.
            p.drawLine(QPointF(9.5, 3), QPointF(9.5, 7.5));
            p.drawLine(QPointF(14.5, 3), QPointF(14.5, 7.5));
            p.drawRoundedRect(QRectF(6.5, 7.5, 11, 7.5), 2, 2);
            p.drawLine(QPointF(12, 15), QPointF(12, 18));
            // The lower left quarter of an ellipse, from (12, 18.5) to (16, 21.5). The round pen
            // caps close the half unit between it and the straight cable above.
            p.drawArc(QRectF(12, 15.5, 8, 6), 180 * 16, 90 * 16);
            break;
        }
        case Glyph::Traffic: {
            // A pulse on a line: what travels on the wire.
            const QPointF pulse[] = {{3, 12}, {8, 12}, {10.5, 5}, {13.5, 19}, {16, 12}, {21, 12}};
            p.drawPolyline(pulse, 6);
            break;
        }
        case Glyph::Menu:
            for (qreal y : {6.5, 12.0, 17.5}) p.drawLine(QPointF(4, y), QPointF(20, y));
            break;
        case Glyph::ChevronLeft: {
            const QPointF line[] = {{15, 5}, {8, 12}, {15, 19}};
            p.drawPolyline(line, 3);
            break;
        }
        case Glyph::ChevronRight: {
            const QPointF line[] = {{9, 5}, {16, 12}, {9, 19}};
            p.drawPolyline(line, 3);
            break;
        }
        case Glyph::Refresh: {
            // Runs from 60° to 340°, leaving an 80° gap at the right; the head sits at the 60°
            // end.
            p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
            // Arrow head at the arc's open end, pointing along the turn.
            const QPointF head[] = {{15.5, 2.8}, {15.5, 7.2}, {11.5, 6.6}};
            p.drawPolyline(head, 3);
            break;
        }
        case Glyph::Broom: {
            p.drawLine(QPointF(19.5, 3.5), QPointF(13, 11.5));
            const QPointF brush[] = {{10, 9.5}, {16, 14}, {13, 20.5}, {4, 16.5}};
            p.drawPolygon(brush, 4);
            p.drawLine(QPointF(7.5, 18), QPointF(10.5, 14));
            p.drawLine(QPointF(10.5, 19.5), QPointF(13, 15.5));
            break;
        }
        case Glyph::Minimize:
            p.drawLine(QPointF(6, 12), QPointF(18, 12));
            break;
        case Glyph::Maximize:
            p.drawRect(QRectF(6.5, 6.5, 11, 11));
            break;
        case Glyph::Restore: {
            p.drawRect(QRectF(6, 9, 9, 9));
            // Traces only the edges that the front square leaves visible: nothing is filled, so a
            // whole square would show through it.
            const QPointF back[] = {{9, 9}, {9, 6}, {18, 6}, {18, 15}, {15, 15}};
            p.drawPolyline(back, 5);
            break;
        }
        case Glyph::Close:
            p.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
            p.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
            break;
        default:
            break;
    }
}

class GlyphIconEngine : public QIconEngine {
  public:
    GlyphIconEngine(char32_t codePoint, QColor color) : m_codePoint(codePoint), m_color(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Keeps the glyph square and centred: a 48 x 32 rectangle gives side 32, a left offset of
        // 8 and a scale of 32 / 24.
        const qreal side = qMin(rect.width(), rect.height());
        painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
        painter->scale(side / kGrid, side / kGrid);
        QColor ink = mode == QIcon::Disabled ? QColor(0xA0, 0xA0, 0xA0) : m_color;
        // The width is in grid units and scales with the glyph: 1.6 at side 24, 3.2 at side 48.
        QPen pen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        drawGlyph(*painter, m_codePoint);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap pm(size * scale);
        pm.fill(Qt::transparent);
        // Must come before the painter is created, so that it works in logical units: size 24 x 24
        // at scale 2 makes 48 x 48 pixels, yet paint() still gets a 24 x 24 rectangle.
        pm.setDevicePixelRatio(scale);
        QPainter painter(&pm);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(m_codePoint, m_color); }
    QString key() const override { return QStringLiteral("flowdeck-glyph"); }

  private:
    char32_t m_codePoint;
    QColor m_color;
};

}  // namespace

QIcon glyphIcon(char32_t codePoint, QColor color) {
    return QIcon(new GlyphIconEngine(codePoint, color));
}
