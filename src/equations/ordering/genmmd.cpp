// Multiple minimum degree ordering (Liu): minimum degree with multiple
// elimination, element absorption, merging of indistinguishable nodes and
// external degrees, on a quotient graph kept in place in the adjacency.
//
// Nodes are numbered 1..neqns; the degree index of a node is its external
// degree plus 1. Lists of the quotient graph: a positive entry is a node
// (or an eliminated node standing for its element), a negative entry -k
// continues the list in the segment of element k, 0 ends a list before its
// segment ends. Degree lists are doubly linked through dforw / dbakw (the
// caller's invprm / ivperm), with -d in dbakw of the node heading list d.
//
// A degree update first bounds a node's degree by the parts of its older
// elements outside the new one (which the purge of the elimination leaves)
// and reads the union of its elements only when the bounds differ and the
// lower one is near the minimum; a node far above it waits in the list of
// its lower bound and gets its exact degree when that list is reached.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "base/format.h"
#include "base/stops.h"
#include "equations/ordering/eqnorders.h"
#include "services/progress.h"

namespace tarsil {

namespace ggenmmd_internal {

class Mmd {
 public:
  Mmd(std::int32_t neqns, const std::int32_t* kfirst, std::int32_t* kvcol, std::int32_t* dforw,
      std::int32_t* dbakw, std::int32_t delta, std::int32_t maxint)
      : n_(neqns), xadj_(kfirst - 1), adj_(kvcol - 1), dforw_(dforw - 1), dbakw_(dbakw - 1), delta_(delta),
        maxint_(maxint) {
    try {
      const std::size_t heads = static_cast<std::size_t>(n_) + static_cast<std::size_t>(delta_ > 0 ? delta_ : 0) + 2;
      dhead_.assign(heads, 0);
      llist_.assign(static_cast<std::size_t>(n_) + 1, 0);
      marker_.assign(static_cast<std::size_t>(n_) + 1, 0);
      qsize_.assign(static_cast<std::size_t>(n_) + 1, 1);
      dlow_.assign(static_cast<std::size_t>(n_) + 1, 0);
      lost_.assign(static_cast<std::size_t>(n_) + 1, 0);
      stale_.assign(static_cast<std::size_t>(n_) + 1, 0);
      seen_.assign(static_cast<std::size_t>(n_) + 1, 0);
      hit_.assign(static_cast<std::size_t>(n_) + 1, 0);
      elements_.assign(static_cast<std::size_t>(n_) + 1, ElementInfo{});
      parts_begin_.assign(static_cast<std::size_t>(n_) + 1, 0);
      parts_end_.assign(static_cast<std::size_t>(n_) + 1, 0);
      key_.assign(static_cast<std::size_t>(n_) + 1, 0);
    } catch (const std::bad_alloc&) {
      throw ProgrammedStop("alloc genmmd");
    }
  }

  void run(std::int32_t& nofsub) {
    std::int32_t* dforw = dforw_;
    std::int32_t* dbakw = dbakw_;
    nofsub = 0;
    std::int64_t mmdcal = 0;
    std::int32_t progress_at = 0;  // nodes numbered when the progress was last told
    set_aside_dense();
    const std::int32_t n = n_ - static_cast<std::int32_t>(dense_.size());  // nodes left to the elimination
    mmdint();
    // Isolated nodes are numbered first.
    std::int32_t num = 1;
    std::int32_t nextmd = dhead_[1];
    while (nextmd > 0) {
      const std::int32_t mdnode = nextmd;
      nextmd = dforw[mdnode];
      marker_[mdnode] = maxint_;
      dforw[mdnode] = -num;
      ++num;
    }
    if (num <= n) {
      // The share of the nodes numbered, after every stage.
      PhaseProgress progress("ordering (multiple minimum degree)", n);
      std::int32_t tag = 1;
      dhead_[1] = 0;
      std::int32_t mdeg = 2;
      for (;;) {
        progress.add(num - 1 - progress_at);
        progress_at = num - 1;
        progress.check();
        // A stage.
        while (dhead_[mdeg] <= 0) ++mdeg;
        const std::int32_t mdlmt = mdeg + delta_;
        std::int32_t ehead = 0;
        parts_.clear();
        bool finished = false;
        for (;;) {
          const std::int32_t mdnode = dhead_[mdeg];
          if (mdnode <= 0) {
            ++mdeg;
            if (mdeg > mdlmt) break;
            continue;
          }
          if (stale_[mdnode]) {
            refresh(mdnode, mdeg, tag);
            continue;
          }
          nextmd = dforw[mdnode];
          dhead_[mdeg] = nextmd;
          if (nextmd > 0) dbakw[nextmd] = -mdeg;
          dforw[mdnode] = -num;
          nofsub += mdeg + qsize_[mdnode] - 2 + static_cast<std::int32_t>(dense_.size());
          if (elimination_hook) elimination_hook(mdnode, mdeg);
          if (num + qsize_[mdnode] > n) {
            finished = true;
            break;
          }
          ++tag;
          if (tag >= maxint_) {
            tag = 1;
            for (std::int32_t i = 1; i <= n_; ++i)
              if (marker_[i] < maxint_) marker_[i] = 0;
          }
          ++mmdcal;
          if (mmdcal % 5000 == 0) std::cout << base::list_line("genmmd", mmdcal, mdnode, mdeg) << std::flush;
          mmdelm(mdnode, tag);
          num += qsize_[mdnode];
          llist_[mdnode] = ehead;
          ehead = mdnode;
          if (delta_ < 0) break;
        }
        if (finished || num > n) break;
        mmdupd(ehead, mdeg, tag);
      }
    }
    // The dense nodes come last, fewest neighbours first; each may reach
    // every dense node after it.
    const auto nd = static_cast<std::int64_t>(dense_.size());
    for (std::int64_t k = 0; k < nd; ++k) dforw[dense_[static_cast<std::size_t>(k)]] = -(n + 1 + static_cast<std::int32_t>(k));
    nofsub = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{nofsub} + nd * (nd - 1) / 2, maxint_));
    mmdnum(n_, dbakw_ + 1, dforw_ + 1, qsize_.data() + 1);
  }

 private:
  // Nodes adjacent to more than max(16, 10 sqrt(n)) others (the levels of
  // a fixed effect with few levels, which touch most records) are left out
  // of the elimination and numbered last. Each elimination next to such a
  // node would purge its whole list, and the ordering would take time in
  // proportion to their records times their neighbours. The lists of the
  // other nodes lose their entries of dense nodes (a 0 ends a shortened
  // list).
  void set_aside_dense() {
    dense_.clear();
    is_dense_.assign(static_cast<std::size_t>(n_) + 1, 0);
    length_.assign(static_cast<std::size_t>(n_) + 1, 0);
    const double limit = std::max(16.0, 10.0 * std::sqrt(static_cast<double>(n_)));
    for (std::int32_t v = 1; v <= n_; ++v) {
      length_[v] = xadj_[v + 1] - xadj_[v];
      if (length_[v] > limit) {
        is_dense_[v] = 1;
        dense_.push_back(v);
      }
    }
    if (dense_.empty()) return;
    std::stable_sort(dense_.begin(), dense_.end(),
                     [&](std::int32_t a, std::int32_t b) { return length_[a] < length_[b]; });
    for (std::int32_t v = 1; v <= n_; ++v) {
      if (is_dense_[v]) continue;
      std::int32_t out = xadj_[v];
      for (std::int32_t j = xadj_[v]; j < xadj_[v + 1]; ++j)
        if (!is_dense_[adj_[j]]) adj_[out++] = adj_[j];
      length_[v] = out - xadj_[v];
      if (out < xadj_[v + 1]) adj_[out] = 0;
    }
  }

  void mmdint() {
    for (std::int32_t node = 1; node <= n_; ++node) {
      if (is_dense_[node]) {
        dforw_[node] = 0;
        dbakw_[node] = -maxint_;
        marker_[node] = maxint_;
        continue;
      }
      const std::int32_t ndeg = length_[node] + 1;
      dlow_[node] = ndeg;
      const std::int32_t fnode = dhead_[ndeg];
      dforw_[node] = fnode;
      dhead_[ndeg] = node;
      if (fnode > 0) dbakw_[fnode] = node;
      dbakw_[node] = -ndeg;
    }
  }

  // Visits the entries of the linked list of element e in order; f(node)
  // for every positive entry.
  template <class F>
  void linked_read(std::int32_t e, F&& f) {
    std::int32_t link = e;
    for (;;) {
      const std::int32_t jstrt = xadj_[link], jstop = xadj_[link + 1] - 1;
      bool relinked = false;
      for (std::int32_t j = jstrt; j <= jstop; ++j) {
        const std::int32_t node = adj_[j];
        if (node < 0) {
          link = -node;
          relinked = true;
          break;
        }
        if (node == 0) return;
        f(node);
      }
      if (!relinked) return;
    }
  }

  void mmdelm(std::int32_t mdnode, std::int32_t tag) {
    std::int32_t* adj = adj_;
    std::int32_t* dforw = dforw_;
    std::int32_t* dbakw = dbakw_;
    marker_[mdnode] = tag;
    ++outside_mark_;
    touched_.clear();
    const std::int32_t istrt = xadj_[mdnode], istop = xadj_[mdnode + 1] - 1;
    std::int32_t elmnt = 0, rloc = istrt, rlmt = istop;
    for (std::int32_t i = istrt; i <= istop; ++i) {
      const std::int32_t nabor = adj[i];
      if (nabor == 0) break;
      if (marker_[nabor] >= tag) continue;
      marker_[nabor] = tag;
      if (dforw[nabor] < 0) {
        llist_[nabor] = elmnt;
        elmnt = nabor;
      } else {
        adj[rloc++] = nabor;
      }
    }
    while (elmnt > 0) {
      adj[rlmt] = -elmnt;
      linked_read(elmnt, [&](std::int32_t node) {
        if (marker_[node] >= tag || dforw[node] < 0) return;
        marker_[node] = tag;
        while (rloc >= rlmt) {
          const std::int32_t link = -adj[rlmt];
          rloc = xadj_[link];
          rlmt = xadj_[link + 1] - 1;
        }
        adj[rloc++] = node;
      });
      elmnt = llist_[elmnt];
    }
    if (rloc <= rlmt) adj[rloc] = 0;
    members_.clear();
    linked_read(mdnode, [&](std::int32_t rnode) { members_.push_back(rnode); });
    const std::size_t nmembers = members_.size();
    for (std::size_t k = 0; k < nmembers; ++k) {
      // The lists are far apart in memory: ask for the next ones early.
      if (k + 8 < nmembers) __builtin_prefetch(xadj_ + members_[k + 8]);
      if (k + 4 < nmembers) {
        const std::int32_t ahead = members_[k + 4];
        __builtin_prefetch(adj + xadj_[ahead]);
        __builtin_prefetch(dbakw + ahead);
      }
      const std::int32_t rnode = members_[k];
      const std::int32_t pvnode = dbakw[rnode];
      if (pvnode != 0 && pvnode != -maxint_) {
        const std::int32_t nxnode = dforw[rnode];
        if (nxnode > 0) dbakw[nxnode] = pvnode;
        if (pvnode > 0) dforw[pvnode] = nxnode;
        if (pvnode < 0) dhead_[-pvnode] = nxnode;
      }
      const std::int32_t jstrt = xadj_[rnode], jstop = xadj_[rnode + 1] - 1;
      const std::int32_t q = qsize_[rnode];
      std::int32_t xqnbr = jstrt;
      std::uint64_t sum = 0;
      for (std::int32_t j = jstrt; j <= jstop; ++j) {
        const std::int32_t nabor = adj[j];
        if (nabor == 0) break;
        if (marker_[nabor] >= tag) continue;
        adj[xqnbr++] = nabor;
        sum += static_cast<std::uint64_t>(nabor);
        ElementInfo& el = elements_[nabor];
        if (el.size > 0) {
          if (el.seen != outside_mark_) {
            el.seen = outside_mark_;
            el.outside = el.size;
            touched_.push_back(nabor);
          }
          el.outside -= q;
        }
      }
      const std::int32_t nqnbrs = xqnbr - jstrt;
      key_[rnode] = sum * 1000003u + static_cast<std::uint64_t>(nqnbrs);
      if (nqnbrs <= 0) {
        qsize_[mdnode] += qsize_[rnode];
        qsize_[rnode] = 0;
        marker_[rnode] = maxint_;
        dforw[rnode] = -mdnode;
        dbakw[rnode] = -maxint_;
      } else {
        dforw[rnode] = nqnbrs + 1;
        dbakw[rnode] = 0;
        adj[xqnbr++] = mdnode;
        if (xqnbr <= jstop) adj[xqnbr] = 0;
      }
    }
    // Each node of the new element may lose at most the eliminated
    // supernode from what it reaches.
    std::int32_t size = 0;
    for (const std::int32_t rnode : members_) {
      if (qsize_[rnode] > 0) {
        lost_[rnode] += qsize_[mdnode];
        size += qsize_[rnode];
      }
    }
    elements_[mdnode].size = size;
    // The parts of the older elements outside the new one, for the degree
    // update of its nodes.
    parts_begin_[mdnode] = static_cast<std::int32_t>(parts_.size());
    for (std::int32_t e : touched_) parts_.push_back({e, elements_[e].outside});
    parts_end_[mdnode] = static_cast<std::int32_t>(parts_.size());
  }

  void insert_node(std::int32_t enode, std::int32_t deg, std::int32_t& mdeg) {
    deg = deg - qsize_[enode] + 1;
    dlow_[enode] = deg;
    lost_[enode] = 0;
    stale_[enode] = 0;
    put_in_list(enode, deg, mdeg);
  }

  // Puts enode at the head of the list of degree index deg.
  void put_in_list(std::int32_t enode, std::int32_t deg, std::int32_t& mdeg) {
    const std::int32_t fnode = dhead_[deg];
    dforw_[enode] = fnode;
    dbakw_[enode] = -deg;
    if (fnode > 0) dbakw_[fnode] = enode;
    dhead_[deg] = enode;
    if (deg < mdeg) mdeg = deg;
  }

  // The sizes of the nodes that enode reaches, directly or through its
  // elements, and that are not marked with tag or above yet; they are
  // marked with tag on the way.
  std::int32_t reach_size(std::int32_t enode, std::int32_t tag) {
    std::int32_t size = 0;
    const std::int32_t istrt = xadj_[enode], istop = xadj_[enode + 1] - 1;
    for (std::int32_t i = istrt; i <= istop; ++i) {
      const std::int32_t nabor = adj_[i];
      if (nabor == 0) break;
      if (marker_[nabor] >= tag) continue;
      marker_[nabor] = tag;
      if (dforw_[nabor] >= 0) {
        size += qsize_[nabor];
      } else {
        linked_read(nabor, [&](std::int32_t node) {
          if (marker_[node] >= tag) return;
          marker_[node] = tag;
          size += qsize_[node];
        });
      }
    }
    return size;
  }

  // The degree of a waiting node that heads the list of the minimum: it
  // leaves the list and goes to the list of its degree (never below the
  // bound it waited at). Its list is as its last update left it, because
  // an elimination that reached it would have taken it out of the lists.
  void refresh(std::int32_t enode, std::int32_t mdeg, std::int32_t& tag) {
    std::int32_t* dforw = dforw_;
    const std::int32_t next = dforw[enode];
    dhead_[mdeg] = next;
    if (next > 0) dbakw_[next] = -mdeg;
    ++tag;
    if (tag >= maxint_) {
      tag = 1;
      for (std::int32_t i = 1; i <= n_; ++i)
        if (marker_[i] < maxint_) marker_[i] = 0;
    }
    const std::int32_t own = marker_[enode];
    marker_[enode] = tag;
    const std::int32_t deg = qsize_[enode] + reach_size(enode, tag);
    marker_[enode] = own;
    std::int32_t unused = mdeg;
    insert_node(enode, deg, unused);
  }

  void mmdupd(std::int32_t ehead, std::int32_t& mdeg, std::int32_t& tag) {
    std::int32_t* adj = adj_;
    std::int32_t* dforw = dforw_;
    std::int32_t* dbakw = dbakw_;
    const std::int32_t mdeg0 = mdeg + delta_;
    for (std::int32_t elmnt = ehead; elmnt > 0; elmnt = llist_[elmnt]) {
      std::int64_t mtag64 = std::int64_t{tag} + mdeg0;
      if (mtag64 >= maxint_) {
        tag = 1;
        for (std::int32_t i = 1; i <= n_; ++i)
          if (marker_[i] < maxint_) marker_[i] = 0;
        mtag64 = std::int64_t{tag} + mdeg0;
      }
      const auto mtag = static_cast<std::int32_t>(mtag64);
      std::int32_t q2head = 0, qxhead = 0, deg0 = 0;
      candidates_.clear();
      linked_read(elmnt, [&](std::int32_t enode) {
        if (qsize_[enode] == 0) return;
        deg0 += qsize_[enode];
        marker_[enode] = mtag;
        if (dbakw[enode] == 0) {
          if (dforw[enode] == 2) {
            llist_[enode] = q2head;
            q2head = enode;
          } else {
            llist_[enode] = qxhead;
            qxhead = enode;
            candidates_.push_back({key_[enode], enode, dforw[enode] - 1});
          }
        }
      });
      for (std::int32_t k = parts_begin_[elmnt]; k < parts_end_[elmnt]; ++k) {
        const Part& part = parts_[static_cast<std::size_t>(k)];
        elements_[part.element].outside = part.outside;
      }
      merge_indistinguishable(qxhead, elmnt);
      // Nodes with two entries: the other neighbour and this element.
      for (std::int32_t enode = q2head; enode > 0; enode = llist_[enode]) {
        if (dbakw[enode] != 0) continue;
        ++tag;
        std::int32_t deg = deg0;
        const std::int32_t nabor = adj[xadj_[enode]];
        if (dforw[nabor] >= 0) {
          deg += qsize_[nabor];
        } else {
          std::int32_t link = nabor;
          bool done = false;
          while (!done) {
            const std::int32_t jstrt = xadj_[link], jstop = xadj_[link + 1] - 1;
            bool relinked = false;
            for (std::int32_t j = jstrt; j <= jstop; ++j) {
              const std::int32_t node = adj[j];
              if (node == enode) continue;
              if (node < 0) {
                link = -node;
                relinked = true;
                break;
              }
              if (node == 0) break;
              if (qsize_[node] == 0) continue;
              if (marker_[node] < tag) {
                marker_[node] = tag;
                deg += qsize_[node];
              } else if (dbakw[node] == 0) {
                if (dforw[node] == 2) {
                  qsize_[enode] += qsize_[node];
                  qsize_[node] = 0;
                  marker_[node] = maxint_;
                  dforw[node] = -enode;
                  dbakw[node] = -maxint_;
                } else {
                  dbakw[node] = -maxint_;
                }
              }
            }
            if (!relinked) done = true;
          }
        }
        insert_node(enode, deg, mdeg);
      }
      // The other flagged nodes. Their degree lies between the bounds that
      // the parts of their older elements outside this one give.
      members_.clear();
      for (std::int32_t enode = qxhead; enode > 0; enode = llist_[enode]) members_.push_back(enode);
      const std::size_t nqx = members_.size();
      for (std::size_t k = 0; k < nqx; ++k) {
        if (k + 4 < nqx) {
          const std::int32_t ahead = members_[k + 4];
          __builtin_prefetch(adj + xadj_[ahead]);
          __builtin_prefetch(dbakw + ahead);
          __builtin_prefetch(qsize_.data() + ahead);
          __builtin_prefetch(dlow_.data() + ahead);
          __builtin_prefetch(lost_.data() + ahead);
        }
        const std::int32_t enode = members_[k];
        if (dbakw[enode] != 0) continue;
        std::int32_t nodes = 0, largest = 0;
        std::int64_t sum = 0;
        for (std::int32_t j = xadj_[enode]; j < xadj_[enode + 1]; ++j) {
          const std::int32_t e = adj[j];
          if (e == 0) break;
          if (e == elmnt) continue;
          const ElementInfo& el = elements_[e];
          if (el.size == 0) {
            nodes += qsize_[e];  // 0 for a merged node
          } else {
            const std::int32_t w = el.outside;
            sum += w;
            largest = std::max(largest, w);
          }
        }
        if (largest == sum) {
          insert_node(enode, deg0 + nodes + largest, mdeg);
          continue;
        }
        // A node whose degree cannot come near the minimum soon waits in
        // the list of a lower bound of its degree; its degree is formed
        // when that list is reached.
        const std::int32_t bound =
            std::max(dlow_[enode] - lost_[enode], deg0 + nodes + largest - qsize_[enode] + 1);
        if (bound > mdeg0 + 1) {
          dlow_[enode] = bound;
          lost_[enode] = 0;
          stale_[enode] = 1;
          put_in_list(enode, bound, mdeg);
          continue;
        }
        ++tag;
        const std::int32_t deg = deg0 + reach_size(enode, tag);
        insert_node(enode, deg, mdeg);
      }
      tag = mtag;
    }
  }

  // Nodes of the new element whose lists hold the same elements and nodes
  // are indistinguishable: they reach the same nodes and would be
  // eliminated one after the other at the same degree. Each such group is
  // merged into its first node, as the nodes whose only entry is the new
  // element are merged into it. Candidates are grouped by the sum and
  // count of their list entries and compared entry by entry; nodes merged
  // here leave the list of nodes to update.
  void merge_indistinguishable(std::int32_t& qxhead, std::int32_t elmnt) {
    if (candidates_.size() < 2) return;
    std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
      return a.key != b.key ? a.key < b.key : a.node < b.node;
    });
    bool merged = false;
    for (std::size_t a = 0; a < candidates_.size();) {
      std::size_t b = a + 1;
      while (b < candidates_.size() && candidates_[b].key == candidates_[a].key) ++b;
      for (std::size_t i = a; i + 1 < b; ++i) {
        const std::int32_t inode = candidates_[i].node;
        if (qsize_[inode] == 0) continue;
        // Mark the entries of inode with a value no other mark takes.
        ++compare_mark_;
        std::int32_t count = 0;
        for (std::int32_t j = xadj_[inode]; j < xadj_[inode + 1]; ++j) {
          const std::int32_t e = adj_[j];
          if (e == 0) break;
          if (qsize_[e] == 0 || e == elmnt) continue;
          seen_[e] = compare_mark_;
          ++count;
        }
        for (std::size_t k = i + 1; k < b; ++k) {
          const std::int32_t jnode = candidates_[k].node;
          if (qsize_[jnode] == 0 || candidates_[k].count != candidates_[i].count) continue;
          // Each entry of jnode among those of inode, none twice, and as
          // many: the same set. (The counts of the keys were taken when the
          // lists were last purged; a node merged since counts in them.)
          bool same = true;
          std::int32_t found = 0;
          ++hit_mark_;
          for (std::int32_t j = xadj_[jnode]; j < xadj_[jnode + 1]; ++j) {
            const std::int32_t e = adj_[j];
            if (e == 0) break;
            if (qsize_[e] == 0 || e == elmnt) continue;
            if (seen_[e] != compare_mark_ || hit_[e] == hit_mark_) {
              same = false;
              break;
            }
            hit_[e] = hit_mark_;
            ++found;
          }
          if (!same || found != count) continue;
          qsize_[inode] += qsize_[jnode];
          lost_[inode] += qsize_[jnode];
          qsize_[jnode] = 0;
          marker_[jnode] = maxint_;
          dforw_[jnode] = -inode;
          dbakw_[jnode] = -maxint_;
          merged = true;
        }
      }
      a = b;
    }
    if (!merged) return;
    // Drop the merged nodes from the list of nodes to update.
    std::int32_t head = 0, tail = 0;
    for (std::int32_t enode = qxhead; enode > 0;) {
      const std::int32_t next = llist_[enode];
      if (qsize_[enode] != 0) {
        if (tail == 0) head = enode; else llist_[tail] = enode;
        tail = enode;
      }
      enode = next;
    }
    if (tail != 0) llist_[tail] = 0;
    qxhead = head;
  }

  struct Candidate {
    std::uint64_t key;
    std::int32_t node, count;
  };
  std::vector<Candidate> candidates_;
  std::vector<std::int64_t> seen_, hit_;
  // Bounds of the degrees. The size of an element is the size of its nodes,
  // fixed at its elimination: a node leaves an element only by an
  // elimination, which absorbs the element, or by merging with another node
  // of it, which keeps the size. Only elements have a size above 0 (an
  // element whose nodes were all merged into it stands in no list). An
  // elimination leaves in parts_, from parts_begin_ to parts_end_ of the
  // new element, each older element that shares nodes with it and the size
  // of its nodes outside the new one; outside holds these sizes for the
  // element being eliminated or updated (seen is outside_mark_ while it is
  // formed), touched_ the elements met.
  struct ElementInfo {
    std::int32_t size = 0, outside = 0, seen = 0, unused = 0;
  };
  std::vector<ElementInfo> elements_;
  struct Part {
    std::int32_t element, outside;
  };
  std::vector<Part> parts_;
  std::vector<std::int32_t> touched_, parts_begin_, parts_end_;
  std::int32_t outside_mark_ = 0;
  // The key of each node's list (sum and count of its entries other than
  // the newest element) as its last purge left it, for the merging of
  // indistinguishable nodes.
  std::vector<std::uint64_t> key_;
  std::vector<std::int32_t> members_;  // nodes of the element in hand
  std::int64_t compare_mark_ = 0, hit_mark_ = 0;

  std::int32_t n_;
  const std::int32_t* xadj_;  // 1-based views
  std::int32_t* adj_;
  std::int32_t* dforw_;
  std::int32_t* dbakw_;
  std::int32_t delta_, maxint_;
  std::vector<std::int32_t> dhead_, llist_, marker_, qsize_;
  // Deferred degree updates: dlow_ is a lower bound of the degree index,
  // lost_ the sizes of neighbours eliminated since it was set, stale_ marks
  // a node whose place in the degree lists is that bound.
  std::vector<std::int32_t> dlow_, lost_;
  std::vector<char> stale_;
  std::vector<std::int32_t> dense_;   // nodes set aside, in the order they are numbered last
  std::vector<char> is_dense_;
  std::vector<std::int32_t> length_;  // list length of each node once the dense ones have left
};

}  // namespace ggenmmd_internal

void ggenmmd(std::int32_t neqns, const std::int32_t* kfirst, std::int32_t* kvcol, std::int32_t* invprm,
             std::int32_t* ivperm, std::int32_t delta, std::int32_t maxint, std::int32_t& nofsub,
             std::int64_t /*mkvcol*/) {
  if (neqns < 1) return;
  ggenmmd_internal::Mmd mmd(neqns, kfirst, kvcol, invprm, ivperm, delta, maxint);
  mmd.run(nofsub);
}

void mmdnum(std::int32_t neqns, std::int32_t* perm, std::int32_t* invp, const std::int32_t* qsize) {
  std::int32_t* p = perm - 1;  // 1-based views
  std::int32_t* ip = invp - 1;
  const std::int32_t* qs = qsize - 1;
  for (std::int32_t node = 1; node <= neqns; ++node) p[node] = qs[node] <= 0 ? ip[node] : -ip[node];
  for (std::int32_t node = 1; node <= neqns; ++node) {
    if (p[node] > 0) continue;
    std::int32_t father = node;
    while (p[father] <= 0) father = -p[father];
    const std::int32_t root = father;
    const std::int32_t num = p[root] + 1;
    ip[node] = -num;
    p[root] = num;
    father = node;
    for (std::int32_t nextf = -p[father]; nextf > 0; nextf = -p[father]) {
      p[father] = -root;
      father = nextf;
    }
  }
  for (std::int32_t node = 1; node <= neqns; ++node) {
    const std::int32_t num = -ip[node];
    ip[node] = num;
    p[num] = node;
  }
}

}  // namespace tarsil
