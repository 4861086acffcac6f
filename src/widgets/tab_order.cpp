#include "widgets/tab_order.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLayout>
#include <QScrollArea>
#include <QWidget>

#include <vector>

namespace {

// A control that takes Tab itself; what it is made of (a combo box's editor) is reached through it.
bool isCompound(const QWidget* w) {
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QAbstractItemView*>(w);
}

bool takesTab(const QWidget* w) {
    return (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy();
}

class Reader {
  public:
    std::vector<QWidget*> order;

    void visit(QWidget* w) {
        if (w->isWindow() && !order.empty())
            return;  // a dialog or another window keeps its own chain
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            // The area only carries its content: a Tab stop of its own would be a stop that does nothing.
            area->setFocusPolicy(Qt::NoFocus);
            if (area->widget())
                visit(area->widget());
            return;
        }
        if (takesTab(w))
            order.push_back(w);
        if (isCompound(w))
            return;
        std::vector<QWidget*> laidOut;
        if (w->layout())
            collect(w->layout(), laidOut);
        for (QWidget* child : laidOut) visit(child);
        for (QObject* object : w->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (child && std::find(laidOut.begin(), laidOut.end(), child) == laidOut.end())
                visit(child);
        }
    }

  private:
    static void collect(QLayout* layout, std::vector<QWidget*>& out) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (QWidget* widget = item->widget())
                out.push_back(widget);
            else if (QLayout* inner = item->layout())
                collect(inner, out);
        }
    }
};

}  // namespace

void orderTabsAsRead(QWidget* root) {
    if (!root)
        return;
    Reader reader;
    reader.visit(root);
    for (std::size_t i = 1; i < reader.order.size(); ++i)
        QWidget::setTabOrder(reader.order[i - 1], reader.order[i]);
}
