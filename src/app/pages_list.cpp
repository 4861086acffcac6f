#include "app/pages_list.h"

#include "app/app_context.h"
#include "pages/custom_page.h"
#include "widgets/glyph_icon.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// Stands in for a page that is not part of the build yet.
QWidget* placeholderPage(const QString& title, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(title, page);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return page;
}

}  // namespace

std::vector<ConfigPage> configPages() {
    return {
        {QStringLiteral("性能调试"), Glyph::Tuning,
         [](AppContext&, QWidget* parent) { return placeholderPage(QStringLiteral("性能调试"), parent); }},
        {QStringLiteral("基础配置"), Glyph::Settings,
         [](AppContext&, QWidget* parent) { return placeholderPage(QStringLiteral("基础配置"), parent); }},
        {QStringLiteral("自定义"), Glyph::Edit,
         [](AppContext& ctx, QWidget* parent) -> QWidget* { return new CustomPage(ctx, parent); }},
    };
}
