/*
 * Builds the table of pages, pairing a title and a glyph with a function that creates the page
 * widget when called.
 */
#include "app/pages_list.h"

#include "pages/custom_page.h"
#include "pages/kd71_basic_page.h"
#include "pages/kd71_tunning_page.h"
#include "widgets/app_context.h"
#include "widgets/glyph_icon.h"

// The order counts: NavigationPane uses the position as its index and checks entry 0 at the start.
std::vector<ConfigPage> configPages() {
    return {
        {QStringLiteral("性能调试"), Glyph::Tuning,
         [](AppContext& ctx, QWidget* parent) -> QWidget* { return new KD71TunningPage(ctx, parent); }},
        {QStringLiteral("基础配置"), Glyph::Settings,
         [](AppContext& ctx, QWidget* parent) -> QWidget* { return new KD71BasicPage(ctx, parent); }},
        {QStringLiteral("自定义"), Glyph::Edit,
         [](AppContext& ctx, QWidget* parent) -> QWidget* { return new CustomPage(ctx, parent); }},
    };
}
