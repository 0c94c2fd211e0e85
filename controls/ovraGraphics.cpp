/*
 * Resolves a resource name to its PNG picture inside the registered graphics bundle.
 */
#include "controls/ovraGraphics.h"

QImage LoadGraphicsPicture(const QString& resourceName)
{
    return QImage(QStringLiteral(":/Wrenby/") + resourceName + QStringLiteral(".png"));
}
