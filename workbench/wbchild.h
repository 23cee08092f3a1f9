// What the main frame asks of a child window that takes commands of its
// own menu (the tape inventory's "&Tape", the report's "&Report").
#pragma once

class CChildCommands {
public:
    virtual ~CChildCommands() = default;
    virtual bool Handles(int id) const = 0;
    virtual void OnCommand(int id) = 0;
    virtual bool IsCommandEnabled(int id) const = 0;
    virtual bool IsCommandChecked(int id) const { return (void)id, false; }
};
