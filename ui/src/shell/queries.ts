// The cached reads the frame and the pages share.
import { useQuery } from '@tanstack/react-query';
import { api } from '../api';
import { keys } from './cache';

export const useFiles = () => useQuery({ queryKey: keys.files, queryFn: api.getIngestedFiles });
export const useEntities = () => useQuery({ queryKey: keys.entities, queryFn: api.getEntities });
export const useProfile = () => useQuery({ queryKey: keys.profile, queryFn: api.getProfileSummary });
export const useTimeline = () => useQuery({ queryKey: keys.timeline, queryFn: api.getTimelineEvents });
// One page of tasks: its key and its read take the same arguments in the same order.
export const taskPageQuery = (status: string | null, offset: number, limit: number) => ({
  queryKey: keys.taskPage(status, offset, limit),
  queryFn: () => api.getTasks(status, offset, limit),
});
export const useActiveTasks = () => useQuery(taskPageQuery('Active', 0, 1));
// What does not change while the program runs is read once.
export const useAppVersion = () => useQuery({ queryKey: keys.appVersion, queryFn: api.appVersion, staleTime: Infinity });
export const useLastKnownConfig = () => useQuery({ queryKey: keys.lastKnownConfig, queryFn: api.getLastKnownConfig });
export const useAgentEverConnected = () =>
  useQuery({ queryKey: keys.agentEverConnected, queryFn: async () => Boolean(await api.getAgentEverConnected()) });
export const useFacts = () => useQuery({ queryKey: keys.facts, queryFn: api.listFacts });
export const usePostings = () => useQuery({ queryKey: keys.postings, queryFn: api.listJobPostings });
export const useAccessRequests = () =>
  useQuery({ queryKey: keys.accessRequests, queryFn: api.listAccessRequests, refetchInterval: 30_000 });
