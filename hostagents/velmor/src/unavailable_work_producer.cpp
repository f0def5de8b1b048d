/*
 * Logs the chosen producer's name at error level and returns 46, copying nothing.
 */
#include "hostagents/velmor/src/unavailable_work_producer.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

int32_t UnavailableWorkProducer::run()
{
    LOG_ERROR("%t: %s is not available in this build, failing Velmor job\n", workProducerName(choice_.kind));
    return 46;
}
