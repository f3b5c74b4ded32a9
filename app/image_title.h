#pragma once
// A checkable thumb: a picture from the bundle above a title, with a thin grey bar under the
// title while checked; and the operations that make a container's thumbs one radio group. A
// glyph (a picture of a glyph folder) is drawn in the title's colour, so that it follows the
// palette as the title does.
#include "platform/ui/controls.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <optional>

class ImageTitle : public ui::Control {
    Q_OBJECT
public:
    explicit ImageTitle(const QRectF& frame = {}, QWidget* parent = nullptr);

    void setImageFileName(const QString& name);
    void setTitle(const QString& title);
    void SetImageAndTitle(const QString& imageName, const QString& Title, const QString& Identifier);
    void setTextFont(const std::optional<QFont>& font);
    void setTextSize(double size);
    void setTextColor(const QColor& color);
    void setIsChecked(bool checked);
    void setEnabled(bool enabled) override;
    void AdjustFrames();

    ui::ImageView* imageView() const { return ImageView; }
    ui::Label* titleLabel() const { return titleLabel_; }
    bool isChecked() const { return isChecked_; }
    bool isCheckable() const { return isCheckable_; }
    void setIsCheckable(bool checkable) { isCheckable_ = checkable; }
    const QString& imageFileName() const { return imageFileName_; }
    const QString& title() const { return title_; }
    const QString& identifier() const { return identifier_; }
    void setIdentifier(const QString& identifier) { identifier_ = identifier; }
    // The title colour drawn: the one set, else the palette's label colour.
    QColor textColor() const;
    double textSize() const { return textSize_; }
    double topMargin() const { return topMargin_; }
    void setTopMargin(double margin) { topMargin_ = margin; }
    ui::View* checkMark() const { return checkMark_; }
    void setCheckMark(ui::View* mark) { checkMark_ = mark; }
    const QString& directory() const { return directory_; }
    void setDirectory(const QString& directory) { directory_ = directory; }
    const std::optional<QFont>& textFont() const { return textFont_; }

    static void makeAllSubviewEnabled(QWidget* container, bool isEnabled);
    static void makeAllSubviewCheckable(QWidget* container, bool isCheckable, bool isChecked);
    static void checkSubviewWithIdentifier(QWidget* container, bool isChecked, const QString& Identifier);

protected:
    void changeEvent(QEvent* event) override;

private:
    // The picture drawn: in the title's colour when it is a glyph.
    platform::PlatformImage shownPicture() const;

    ui::ImageView* ImageView = nullptr;
    platform::PlatformImage picture_;  // as the bundle has it
    ui::Label* titleLabel_ = nullptr;
    bool isChecked_ = false;
    bool isCheckable_ = false;
    QString imageFileName_, title_, identifier_, directory_;
    QColor textColor_;  // invalid: the palette's label colour
    double textSize_ = 12;
    double topMargin_ = 0;
    ui::View* checkMark_ = nullptr;
    std::optional<QFont> textFont_;
};
