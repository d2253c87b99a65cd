/*
 * Keeps pending timers in a linked list sorted by due time on the monotonic clock, so only the
 * head decides how long to wait and what to run. The queue owns its nodes and frees them after
 * their callback or on reset.
 */
#include "ramsweep/controller/timer_queue.h"

#include <cstdlib>

#include "ramsweep/shared/wall_clock.h"

namespace {

TimerNode* queue_head = nullptr;

// Due at or before `t`: equal due times count as due, so timers with equal
// times keep the order in which they were added.
bool due_by(const TimerNode* node, int32_t sec, int32_t usec)
{
    return node->due_sec < sec || (node->due_sec == sec && node->due_usec <= usec);
}

}  // namespace

int timer_add(TimerCallback callback, void* arg, int ms)
{
    auto* node = static_cast<TimerNode*>(malloc(sizeof(TimerNode)));
    if (node == nullptr)
        return -1;
    timeval t = monotonic_now();
    // 32-bit fields as on the target; a delay overflowing int64 is not a use.
    int64_t usec = static_cast<int64_t>(t.tv_usec) + static_cast<int64_t>(ms) * 1000;
    int64_t sec = t.tv_sec;
    // Carries whole seconds over: 700000 us plus 500 ms is 1200000, giving one more second and
    // 200000 us.
    if (usec > 999999) {
        sec += usec / 1000000;
        usec %= 1000000;
    }
    node->due_sec = static_cast<int32_t>(sec);
    node->due_usec = static_cast<int32_t>(usec);
    node->callback = callback;
    node->arg = arg;

    // Walking the links rather than the nodes makes insertion at the head, in the middle and at
    // the end the same two assignments.
    TimerNode** link = &queue_head;
    while (*link != nullptr && due_by(*link, node->due_sec, node->due_usec))
        link = &(*link)->next;
    node->next = *link;
    *link = node;
    return 0;
}

int timer_ms_to_next()
{
    if (queue_head == nullptr)
        return TIMER_NONE_PENDING;
    timeval t = monotonic_now();
    // Due at 5.25 s and now 4.75 s gives 1000 - 500 = 500 ms; an overdue timer comes out zero or
    // negative.
    int64_t ms = (static_cast<int64_t>(queue_head->due_sec) - t.tv_sec) * 1000 +
                 (static_cast<int64_t>(queue_head->due_usec) - t.tv_usec) / 1000;
    if (ms > TIMER_NONE_PENDING)
        return TIMER_NONE_PENDING;
    if (ms < -TIMER_NONE_PENDING)
        return -TIMER_NONE_PENDING;
    return static_cast<int>(ms);
}

void timer_run_due()
{
    timeval t = monotonic_now();
    int32_t sec = static_cast<int32_t>(t.tv_sec);
    int32_t usec = static_cast<int32_t>(t.tv_usec);
    while (queue_head != nullptr && due_by(queue_head, sec, usec)) {
        TimerNode* node = queue_head;
        // Unlinked before the callback runs, because the callback may itself insert into the
        // queue, as tick_timer() does.
        queue_head = node->next;
        node->callback(node->arg);
        free(node);
    }
}

void tick_timer(void*) { timer_add(tick_timer, nullptr, TICK_MS); }

void timer_reset()
{
    while (queue_head != nullptr) {
        TimerNode* node = queue_head;
        queue_head = node->next;
        free(node);
    }
}
