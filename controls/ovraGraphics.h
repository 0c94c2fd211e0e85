#pragma once

#include <QImage>
#include <QString>

// A picture of the product's graphics bundle by its resource name ("PROGRESSS_CONTAINEREMPTY");
// a null image when the bundle is not loaded or lacks the name, so a window shows less instead
// of failing.
QImage LoadGraphicsPicture(const QString& resourceName);
