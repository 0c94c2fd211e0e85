#pragma once

#include <QString>

#include <optional>

// Reads a property of an automation object named by an identifier: the installed version a
// component reports about itself.
class IDispatchPropertyReader
{
public:
    virtual ~IDispatchPropertyReader() = default;
    // The property as text, or nothing when the object cannot be reached or the property read.
    virtual std::optional<QString> ReadProperty(const QString& progId, const QString& propertyName) = 0;
};

// The automation objects of this system are D-Bus services on the user's session bus: the
// identifier is the well-known name and the interface, the object is "/". A name with an owner
// answers as the running instance; otherwise the bus may start the service.
class TDBusDispatchPropertyReader final : public IDispatchPropertyReader
{
public:
    // An empty address means the session bus of the process.
    explicit TDBusDispatchPropertyReader(const QString& busAddress = QString(), int timeoutMs = 5000);
    ~TDBusDispatchPropertyReader() override;
    TDBusDispatchPropertyReader(const TDBusDispatchPropertyReader&) = delete;
    TDBusDispatchPropertyReader& operator=(const TDBusDispatchPropertyReader&) = delete;

    std::optional<QString> ReadProperty(const QString& progId, const QString& propertyName) override;

private:
    QString fBusAddress;
    QString fConnectionName;
    int fTimeoutMs;
};
